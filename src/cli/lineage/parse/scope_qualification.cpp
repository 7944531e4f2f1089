// The SQL library's qualification of a tree's columns, scope by scope: its own steps in its own
// order, with the steps that a caller varies (the USING joins, what happens around the naming of
// a query's outputs) put in.
#include <vector>

#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

namespace {

// The names of the columns of a source of `scope` as the schema or the query knows them: none for
// one it cannot tell.
py::object known_columns(py::handle resolver, py::handle name) {
    try {
        return resolver.attr("get_source_columns")(name);
    } catch (py::error_already_set& error) {
        if (!error.matches(imports::sqlglot_errors().attr("OptimizeError"))) throw;
        return py::list();
    }
}

// The library leaves a column written without its table among the arguments of a table function
// (`FROM t, regexp_split_to_table(url, '/') part`, `CROSS JOIN LATERAL unnest(ids) x`) as it is, so
// nothing would read it. The call can read only the relations before it: the column is theirs
// that lists it, or, where none of them is known to, the only one.
void qualify_table_function_arguments(py::handle scope, py::handle resolver) {
    py::object query = scope.attr("expression");
    if (!py::isinstance(query, exp().attr("Select"))) return;
    // The relations before the call, and the columns of each as far as they are known, read when a
    // call first needs them.
    std::vector<py::object> before;
    std::vector<py::object> columns_of;
    for (auto relation : sources_written(query)) {
        py::object call = table_call_of(relation);
        py::list arguments =
            call.is_none() || before.empty() ? py::list() : arguments_without_relation(call, query);
        if (py::len(arguments) > 0)
            for (std::size_t i = columns_of.size(); i < before.size(); ++i)
                columns_of.push_back(known_columns(resolver, before[i]));
        for (auto column : arguments) {
            py::object name = column.attr("name");
            py::object table = py::none();
            std::size_t listing = 0;
            for (std::size_t i = 0; i < before.size(); ++i)
                if (columns_of[i].contains(name)) {
                    table = before[i];
                    ++listing;
                }
            if (listing == 0 && before.size() == 1 && py::len(columns_of[0]) == 0)
                table = before[0];
            if (listing <= 1 && !table.is_none())
                column.attr("set")("table", exp().attr("to_identifier")(table));
        }
        before.push_back(relation.attr("alias_or_name"));
    }
}

}  // namespace

py::object table_call_of(py::handle relation) {
    py::object call = relation.attr("this");
    if (py::isinstance(relation, exp().attr("Table")) && py::isinstance(call, exp().attr("Func")))
        return call;
    if (py::isinstance(relation, exp().attr("Lateral")) &&
        py::isinstance(call, py::make_tuple(exp().attr("Func"), exp().attr("Unnest"))))
        return call;
    return py::none();
}

py::list arguments_without_relation(py::handle call, py::handle query) {
    py::list out;
    py::object select_cls = exp().attr("Select");
    py::object eq_cls = exp().attr("EQ");
    for (auto column : call.attr("find_all")(exp().attr("Column"))) {
        if (truth(column.attr("table")) || !column.attr("find_ancestor")(select_cls).is(query))
            continue;
        // `name = value` as an argument of its own names a parameter (DuckDB's
        // `read_csv('x.csv', header = true)`): its name is no column.
        py::object parent = column.attr("parent");
        if (py::isinstance(parent, eq_cls) && parent.attr("this").ptr() == column.ptr() &&
            parent.attr("parent").ptr() == call.ptr())
            continue;
        out.append(column);
    }
    return out;
}

py::object qualify_scopes(py::object expression, py::object schema, py::object infer_schema,
                          bool expand_alias_refs, const ScopeSteps& steps) {
    py::object module = imports::module("sqlglot.optimizer.qualify_columns");
    py::object pseudocolumns = dialect_of(schema.attr("dialect")).attr("PSEUDOCOLUMNS");
    bool empty = truth(schema.attr("empty"));
    py::object udtf_cls = exp().attr("UDTF");
    for (auto scope_handle : imports::sqlglot_scope().attr("traverse_scope")(expression)) {
        py::object scope = py::reinterpret_borrow<py::object>(scope_handle);
        py::object resolver =
            module.attr("Resolver")(scope, schema, "infer_schema"_a = infer_schema);
        module.attr("_pop_table_column_aliases")(scope.attr("ctes"));
        module.attr("_pop_table_column_aliases")(scope.attr("derived_tables"));
        py::object using_column_tables = steps.expand_using
                                             ? steps.expand_using(scope, resolver)
                                             : module.attr("_expand_using")(scope, resolver);
        qualify_table_function_arguments(scope, resolver);
        if (empty && expand_alias_refs) module.attr("_expand_alias_refs")(scope, resolver);
        module.attr("_qualify_columns")(scope, resolver);
        if (!empty && expand_alias_refs) module.attr("_expand_alias_refs")(scope, resolver);
        if (!py::isinstance(scope.attr("expression"), udtf_cls)) {
            if (steps.before_stars) steps.before_stars(scope);
            module.attr("_expand_stars")(scope, resolver, using_column_tables, pseudocolumns);
            if (steps.before_outputs) steps.before_outputs(scope);
            module.attr("qualify_outputs")(scope);
            if (steps.after_outputs) steps.after_outputs(scope);
        }
        module.attr("_expand_group_by")(scope);
        module.attr("_expand_order_by")(scope, resolver);
    }
    return expression;
}

}  // namespace kv::cli::lineage::parse
