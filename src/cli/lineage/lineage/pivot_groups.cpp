// The rows of a PIVOT: it groups the rows of its relation by the columns that it neither aggregates
// nor pivots on (DuckDB's PIVOT statement with a GROUP BY: by that list alone), so each of them is
// a grouping key of every column it makes, also where the query that reads it keeps only some.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

// The names of the columns of the relation that a PIVOT reads (a derived table, a CTE of the model
// or a relation of the catalog), or no value where they are not known.
std::optional<std::vector<std::string>> relation_columns(py::handle relation,
                                                         const std::string& source,
                                                         const ColumnStyles& styles) {
    std::vector<std::string> out;
    auto add_items = [&](py::handle items) {
        for (auto item : items) {
            if (py::isinstance(item, exp().attr("Star")) || item.attr("is_star").cast<bool>())
                return false;
            out.push_back(without_quotes(str_of(item.attr("alias_or_name"))));
        }
        return true;
    };
    if (py::isinstance(relation, exp().attr("Subquery"))) {
        py::object query = without_parentheses(relation.attr("this"));
        while (py::isinstance(query, exp().attr("Union")))
            query = without_parentheses(query.attr("this"));
        if (!py::isinstance(query, exp().attr("Select")) || !add_items(query.attr("expressions")))
            return std::nullopt;
        return out;
    }
    // A CTE's columns are its first branch's (later ones are named after it); a CTE stands before
    // the relations of the catalog under its name.
    if (!styles.sources.is_none()) {
        for (auto entry : styles.sources) {
            if (without_quotes(str_of(entry[py::int_(0)])) != source) continue;
            if (!add_items(entry[py::int_(2)])) return std::nullopt;
            return out;
        }
    }
    if (styles.schema.is_none() || !styles.schema.contains(py::str(source))) return std::nullopt;
    for (auto column : styles.schema[py::str(source)]) out.push_back(str_of(column));
    return out;
}

}  // namespace

std::vector<std::string> pivot_grouping_keys(py::handle pivot, const std::string& source,
                                             const std::vector<std::string>& kept_reads,
                                             const ColumnStyles& styles) {
    std::vector<std::string> out;
    if (auto listed = parse::statement_group_by(pivot)) {
        for (const auto& name : *listed) out.push_back(source + "." + name);
        return out;
    }
    // The columns that its aggregates and its FOR clause read.
    std::set<std::string> used;
    py::object column_cls = exp().attr("Column");
    py::list aggregated(pivot.attr("args")["expressions"]);
    aggregated.append(pivot.attr("args")["field"].attr("this"));
    for (auto node : aggregated)
        for (auto column : node.attr("find_all")(column_cls))
            used.insert(lower(without_quotes(str_of(column.attr("name")))));
    auto columns = relation_columns(pivot.attr("parent"), source, styles);
    if (!columns) return kept_reads;
    for (const auto& column : *columns)
        if (!used.contains(lower(column))) out.push_back(source + "." + column);
    return out;
}

}  // namespace kv::cli::lineage::lineage
