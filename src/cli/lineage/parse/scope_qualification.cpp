// The SQL library's qualification of a tree's columns, scope by scope: its own steps in its own
// order, with the steps that a caller varies (the USING joins, what happens around the naming of
// a query's outputs) put in.
#include "cli/lineage/parse/internal.hpp"

namespace kv::cli::lineage::parse {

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
