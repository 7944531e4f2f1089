// Relation placeholders: the single identifier that stands for each dbt relation name while SQL is
// analysed, the way back from placeholders to names, and which set operations are a query's own.
#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/strings.hpp"

namespace kv::cli::lineage::parse {

std::string relation_placeholder(const std::string& relation_name, const std::string& dialect) {
    if (dialect == "duckdb" || dialect == "postgres" || dialect == "redshift")
        return lower(utils::strings::replace_all(erase_char(relation_name, '"'), ".", kSeparator));
    if (dialect == "snowflake")
        return upper(utils::strings::replace_all(erase_char(relation_name, '"'), ".", kSeparator));
    if (dialect == "bigquery" || dialect == "databricks") {
        py::list parts = py::str(relation_name).attr("split")(".");
        // BigQuery drops its project, Databricks its catalog (only when there is one).
        if (dialect == "bigquery" || parts.size() > 2) parts.attr("pop")(0);
        std::string joined = py::str(".").attr("join")(parts).cast<std::string>();
        joined = erase_char(erase_char(joined, '`'), '-');
        return lower(utils::strings::replace_all(joined, ".", kSeparator));
    }
    return relation_name;
}

py::list revert_names(py::handle names, py::handle find_replace, py::handle lookup,
                      bool lower_last) {
    std::vector<py::list> split;
    for (auto name : names) split.push_back(py::str(name).attr("split")("."));
    for (auto& parts : split) {
        py::object first = parts[0];
        if (find_replace.contains(first)) {
            py::object relation = find_replace[first];
            if (lookup.contains(relation)) parts[0] = lookup[relation];
        }
    }
    py::list out;
    for (auto& parts : split) {
        if (lower_last) {
            std::size_t last = parts.size() - 1;
            parts[last] = py::str(parts[last]).attr("lower")();
        }
        out.append(py::str(".").attr("join")(parts));
    }
    return out;
}

// Whether a set operation under `root` is one of the query's own: reached from the root through
// set operations, parentheses, CTEs and the tables of FROM and JOIN clauses only. A set operation
// inside a subquery of a condition, a select item or a join condition (or inside a lateral
// subquery) is part of that subquery, not a branch of the query.
bool own_set_operation(py::handle node, py::handle root) {
    py::object e = exp();
    py::object current = py::reinterpret_borrow<py::object>(node);
    while (!current.is(root)) {
        py::object parent = current.attr("parent");
        if (parent.is_none()) return true;
        std::string key = py::str(current.attr("arg_key"));
        bool through =
            (py::isinstance(parent, e.attr("Union")) && (key == "this" || key == "expression")) ||
            (key == "this" &&
             (py::isinstance(parent, e.attr("Subquery")) ||
              py::isinstance(parent, e.attr("Paren")) || py::isinstance(parent, e.attr("From")) ||
              py::isinstance(parent, e.attr("Join")) || py::isinstance(parent, e.attr("CTE")))) ||
            (py::isinstance(parent, e.attr("Select")) && (key == "from" || key == "joins")) ||
            key == "with" || py::isinstance(parent, e.attr("With"));
        if (!through) return false;
        current = parent;
    }
    return true;
}

}  // namespace kv::cli::lineage::parse
