// Functions that return rows: a call in a FROM or JOIN clause (a table function), and those of a
// select list that the warehouse expands into rows, known by name in each dialect; which of their
// arguments decide how many rows they give.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

using parse::arg;

// The set-returning functions of PostgreSQL (and Redshift, which takes its syntax) that the SQL
// library reads as plain calls; generate_series it reads as a call of its own, UNNEST as an
// EXPLODE.
constexpr std::array<std::string_view, 19> kPostgresRowFunctions = {
    "generate_subscripts",
    "regexp_split_to_table",
    "string_to_table",
    "regexp_matches",
    "json_each",
    "json_each_text",
    "jsonb_each",
    "jsonb_each_text",
    "json_array_elements",
    "json_array_elements_text",
    "jsonb_array_elements",
    "jsonb_array_elements_text",
    "json_object_keys",
    "jsonb_object_keys",
    "json_to_recordset",
    "jsonb_to_recordset",
    "json_populate_recordset",
    "jsonb_populate_recordset",
    "jsonb_path_query",
};

// Databricks' generators that the library reads as plain calls (EXPLODE and POSEXPLODE, with or
// without OUTER, are calls of their own).
constexpr std::array<std::string_view, 3> kDatabricksRowFunctions = {"inline", "inline_outer",
                                                                     "stack"};

bool postgres_like(const std::string& dialect) {
    return dialect == "postgres" || dialect == "redshift";
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto listed_name : names)
        if (listed_name == name) return true;
    return false;
}

// Whether `call`, a call of a select list, returns rows in `dialect`.
bool returns_rows(py::handle call, const std::string& dialect) {
    if (py::isinstance(call, exp().attr("Explode"))) return true;
    if (postgres_like(dialect) && py::isinstance(call, exp().attr("GenerateSeries"))) return true;
    if (!py::isinstance(call, exp().attr("Anonymous"))) return false;
    std::string name = lower(str_of(call.attr("name")));
    if (postgres_like(dialect)) return listed(kPostgresRowFunctions, name);
    if (dialect == "databricks") return listed(kDatabricksRowFunctions, name);
    return false;
}

// Whether `node` stands in the projection list of `select`, outside any nested query.
bool in_select_list(py::handle node, py::handle select) {
    py::object query_classes = py::make_tuple(exp().attr("Select"), exp().attr("Union"));
    py::object child = py::reinterpret_borrow<py::object>(node);
    for (py::object up = child.attr("parent"); !up.is_none(); up = up.attr("parent")) {
        if (up.is(select)) return str_of(child.attr("arg_key")) == "expressions";
        if (py::isinstance(up, query_classes)) return false;
        child = up;
    }
    return false;
}

}  // namespace

py::object table_function(py::handle relation) {
    // A LATERAL call is read with the other lateral joins.
    if (!py::isinstance(relation, exp().attr("Table"))) return py::none();
    return parse::table_call_of(relation);
}

bool may_return_rows(const std::string& lowered_sql, const std::string& dialect) {
    if (contains(lowered_sql, "unnest") || contains(lowered_sql, "explode")) return true;
    if (postgres_like(dialect)) {
        if (contains(lowered_sql, "generate_series")) return true;
        for (auto name : kPostgresRowFunctions)
            if (contains(lowered_sql, std::string(name))) return true;
    }
    if (dialect == "databricks")
        for (auto name : kDatabricksRowFunctions)
            if (contains(lowered_sql, std::string(name))) return true;
    return false;
}

bool named_row_functions(const std::string& dialect) {
    return postgres_like(dialect) || dialect == "databricks";
}

std::vector<py::object> select_list_row_calls(py::handle query,
                                              const std::vector<py::object>& calls,
                                              const std::string& dialect) {
    std::vector<py::object> out;
    if (!py::isinstance(query, exp().attr("Select"))) return out;
    for (const auto& call : calls)
        if (returns_rows(call, dialect) && in_select_list(call, query)) out.push_back(call);
    return out;
}

void row_count_reads(py::handle call, const ColumnStyle& style, std::vector<std::string>& out) {
    py::object column_cls = exp().attr("Column");
    auto add = [&](py::handle expression) {
        if (expression.is_none()) return;
        for (auto column : expression.attr("find_all")(column_cls))
            out.push_back(column_text(column, style));
    };
    // Databricks' stack(n, ...) gives n rows whatever the values it spreads over them.
    if (py::isinstance(call, exp().attr("Anonymous")) &&
        lower(str_of(call.attr("name"))) == "stack") {
        py::object arguments = arg(call, "expressions");
        if (!arguments.is_none() && py::len(arguments) > 0) add(arguments[py::int_(0)]);
        return;
    }
    // A struct unnested gives one row, its fields as columns.
    if (py::isinstance(call, exp().attr("Explode")) &&
        py::isinstance(arg(call, "this"), exp().attr("Struct")))
        return;
    add(call);
}

}  // namespace kv::cli::lineage::lineage
