// A variant of the SQL library's qualification pass. Every step is the library's own except the
// rewriting of USING joins, which accepts a USING column only when a source placed before the join
// lists it.
#include "cli/lineage/custom_qualify.hpp"

#include <string>

#include "cli/hints.hpp"
#include "cli/lineage/parse.hpp"
#include "py/imports.hpp"
#include "py/modules.hpp"

namespace kv::cli::lineage::custom_qualify {

namespace {

py::object exp() { return imports::sqlglot_exp(); }
py::object qc() { return imports::module("sqlglot.optimizer.qualify_columns"); }

// Setting the Python error before throwing error_already_set makes pybind11 raise the SQL
// library's OptimizeError, carrying this message, in the Python caller.
[[noreturn]] void raise_optimize_error(const std::string& message) {
    PyErr_SetString(imports::sqlglot_errors().attr("OptimizeError").ptr(), message.c_str());
    throw py::error_already_set();
}

// Each USING join becomes an ON join, and its bare columns become COALESCE expressions. Take FROM
// a JOIN b USING (id), where a lists id: the join gets ON a.id = b.id, SELECT id becomes SELECT
// COALESCE(a.id, b.id) AS id, and the returned map is {"id": {"a": None, "b": None}}.
py::dict expand_using(py::object scope, py::object resolver) {
    py::list joins(scope.attr("find_all")(exp().attr("Join")));
    py::set names;
    for (auto join : joins) names.add(join.attr("alias_or_name"));
    py::list ordered;
    // ordered starts with the selected sources that are not join targets, that is, the FROM
    // sources. Each join's table is appended as it is handled.
    for (auto key : scope.attr("selected_sources"))
        if (!names.contains(key)) ordered.append(key);

    py::dict column_tables;
    for (auto join : joins) {
        py::object using_ = join.attr("args").attr("get")("using");
        // A join with no USING list, or an empty one, keeps its own condition.
        if (using_.is_none() || py::len(using_) == 0) continue;
        py::object join_table = join.attr("alias_or_name");

        py::dict columns;
        for (auto source : scope.attr("selected_sources")) {
            // Only sources placed before this join are searched. If several of them list a column,
            // the first one in selected_sources order wins, because an existing entry is never
            // overwritten.
            if (!ordered.contains(source)) continue;
            for (auto column : resolver.attr("get_source_columns")(source))
                if (!columns.contains(column)) columns[column] = source;
        }
        // Appending after the lookup lets later joins resolve USING columns against this join's
        // table, but never this join itself.
        ordered.append(join_table);
        resolver.attr("get_source_columns")(join_table);

        py::list conditions;
        for (auto identifier : using_) {
            py::object name = identifier.attr("name");
            py::object table = columns.attr("get")(name);
            // A column that no earlier source lists, or an empty column or table name, cannot be
            // turned into an equality and stops the whole pass.
            if (table.is_none() || !py::bool_(table) || !py::bool_(name) || !py::bool_(join_table))
                raise_optimize_error(
                    "Cannot automatically join: " + py::str(name).cast<std::string>() + ".");
            py::object eq = exp().attr("EQ")(
                "this"_a = exp().attr("column")(name, "table"_a = table),
                "expression"_a = exp().attr("column")(name, "table"_a = join_table));
            conditions.append(exp().attr("condition")(eq));
            // Plain dicts with none values serve as insertion-ordered sets. A table is recorded
            // once even when several joins name it, which keeps the COALESCE arguments in
            // first-seen order.
            if (!column_tables.contains(name)) column_tables[name] = py::dict();
            py::object tables = column_tables[name];
            if (!tables.contains(table)) tables[table] = py::none();
            if (!tables.contains(join_table)) tables[join_table] = py::none();
        }
        // USING is removed before ON is set, so the join never carries both.
        join.attr("args").attr("pop")("using");
        join.attr("set")("on", exp().attr("and_")(*conditions, "copy"_a = false));
    }

    if (py::len(column_tables) > 0) {
        // The columns are copied into a list first, so the replacements made inside the loop do
        // not change what is being iterated.
        for (auto column : py::list(scope.attr("columns"))) {
            py::object name = column.attr("name");
            // Columns that are already qualified are left as they are. Only bare references to a
            // USING column are rewritten.
            if (py::bool_(column.attr("table")) || !column_tables.contains(name)) continue;
            py::list coalesce;
            for (auto table : column_tables[name])
                coalesce.append(exp().attr("column")(name, "table"_a = table));
            py::list rest;
            // COALESCE takes its first argument as this and the remaining ones as expressions.
            // With tables a, b, c, for example, this is a.id and expressions is [b.id, c.id].
            for (std::size_t i = 1; i < coalesce.size(); ++i) rest.append(coalesce[i]);
            py::object replacement =
                exp().attr("Coalesce")("this"_a = coalesce[0], "expressions"_a = rest);
            // The alias is added only when the column is a direct select item, so the output
            // column keeps its name. Uses in WHERE and similar places get the bare COALESCE.
            if (py::isinstance(column.attr("parent"), exp().attr("Select")))
                replacement = imports::sqlglot().attr("alias")(replacement, "alias"_a = name,
                                                               "copy"_a = false);
            scope.attr("replace")(column, replacement);
        }
    }
    return column_tables;
}

py::object qualify_columns_func_custom(py::object expression, py::object schema,
                                       py::object expand_alias_refs_flag, py::object infer_schema) {
    // ensure_schema turns a dict or none into a schema object. When infer_schema is not given, it
    // follows whether that schema is empty.
    schema = imports::module("sqlglot.schema").attr("ensure_schema")(schema);
    if (infer_schema.is_none()) infer_schema = schema.attr("empty");
    parse::ScopeSteps steps;
    steps.expand_using = expand_using;
    // The scope-by-scope qualification is handed to parse::qualify_scopes, with this file's
    // expand_using as its USING step.
    return parse::qualify_scopes(expression, schema, infer_schema,
                                 kv::truth(expand_alias_refs_flag), steps);
}

// The steps run in a fixed order, each one on the previous step's result: identifiers are
// normalized, tables qualified, tables optionally isolated, columns qualified, identifiers quoted,
// and the result validated last.
py::object qualify(py::object expression, py::object dialect, py::object db, py::object catalog,
                   py::object schema, py::object expand_alias_refs, py::object infer_schema,
                   py::object isolate_tables, py::object qualify_columns,
                   py::object validate_qualify_columns, py::object quote_identifiers,
                   py::object identify) {
    // The schema is built with the same dialect as the expression, so its names are normalized the
    // way the tree's identifiers are.
    schema = imports::module("sqlglot.schema").attr("ensure_schema")(schema, "dialect"_a = dialect);
    expression = imports::module("sqlglot.optimizer.normalize_identifiers")
                     .attr("normalize_identifiers")(expression, "dialect"_a = dialect);
    expression = imports::module("sqlglot.optimizer.qualify_tables")
                     .attr("qualify_tables")(expression, "db"_a = db, "catalog"_a = catalog,
                                             "schema"_a = schema);
    if (kv::truth(isolate_tables))
        expression = imports::module("sqlglot.optimizer.isolate_table_selects")
                         .attr("isolate_table_selects")(expression, "schema"_a = schema);
    if (kv::truth(qualify_columns))
        expression =
            qualify_columns_func_custom(expression, schema, expand_alias_refs, infer_schema);
    if (kv::truth(quote_identifiers))
        expression = qc().attr("quote_identifiers")(expression, "dialect"_a = dialect,
                                                    "identify"_a = identify);
    // Validation returns nothing used here and is called only for its check. The expression is
    // returned as the earlier steps left it.
    if (kv::truth(validate_qualify_columns)) qc().attr("validate_qualify_columns")(expression);
    return expression;
}

}  // namespace

void register_custom_qualify(py::module_& m) {
    // The SQL library's own functions, looked up when first read (its import is not a start-up's).
    modules::lazy_attributes(
        m,
        {{"quote_identifiers_func", [] { return qc().attr("quote_identifiers"); }},
         {"validate_qualify_columns_func", [] { return qc().attr("validate_qualify_columns"); }}});
    using namespace hints;
    // A dialect's name, the library's dialect or its class, or none.
    using DialectType = Named<"sqlglot.dialects.dialect.DialectType">;
    using Schema =
        Optional<py::typing::Union<py::typing::Dict<py::str, Anything>, Named<"sqlglot.Schema">>>;
    // By default columns are qualified, validated and quoted with identify, while table isolation
    // is off.
    m.def("qualify",
          typed<Expression(Expression, DialectType, Optional<py::str>, Optional<py::str>, Schema,
                           Flag, Optional<py::bool_>, Flag, Flag, Flag, Flag, Flag)>(&qualify),
          "expression"_a, "dialect"_a = py::none(), "db"_a = py::none(), "catalog"_a = py::none(),
          "schema"_a = py::none(), "expand_alias_refs"_a = true, "infer_schema"_a = py::none(),
          "isolate_tables"_a = false, "qualify_columns"_a = true,
          "validate_qualify_columns"_a = true, "quote_identifiers"_a = true, "identify"_a = true);
    m.def("qualify_columns_func_custom",
          typed<Expression(Expression, Schema, Flag, Optional<py::bool_>)>(
              &qualify_columns_func_custom),
          "expression"_a, "schema"_a, "expand_alias_refs"_a = true, "infer_schema"_a = py::none());
    // Column name to the names of the tables that a USING join reads it from (values all none).
    using ColumnTables = Dict<py::str, py::typing::Dict<py::str, py::none>>;
    // Exposes the USING step on its own. It returns the column-to-tables map described by
    // ColumnTables.
    m.def("_expand_using",
          typed<ColumnTables(Named<"sqlglot.optimizer.scope.Scope">,
                             Named<"sqlglot.optimizer.qualify_columns.Resolver">)>(&expand_using),
          "scope"_a, "resolver"_a);
}

}  // namespace kv::cli::lineage::custom_qualify
