// The SQL analysis behind column lineage. Relation names are swapped for single placeholder
// identifiers ("a_____b_____c") so the parser sees each dbt relation as one table; every model is
// parsed, qualified and optimised in the project's dialect, and problems become records, never
// errors, so one broken model never hides the lineage of the others. This file registers the
// module; its operations are defined by topic in src/cli/lineage/parse/.
#include "cli/lineage/parse.hpp"

#include <utility>

#include "cli/lineage/parse/internal.hpp"
#include "py/imports.hpp"
#include "py/modules.hpp"

namespace kv::cli::lineage::parse {

void register_parse(py::module_& m) {
    // The optimiser rules import the SQL library's optimiser: made when first read, so that a
    // start that analyses no SQL never imports it.
    modules::lazy_attributes(
        m, {{"RULES", [] {
                 py::list rules;
                 const std::pair<const char*, const char*> rule_names[] = {
                     {"sqlglot.optimizer.pushdown_projections", "pushdown_projections"},
                     {"sqlglot.optimizer.normalize", "normalize"},
                     {"sqlglot.optimizer.unnest_subqueries", "unnest_subqueries"},
                     {"sqlglot.optimizer.pushdown_predicates", "pushdown_predicates"},
                     {"sqlglot.optimizer.optimize_joins", "optimize_joins"},
                     {"sqlglot.optimizer.eliminate_subqueries", "eliminate_subqueries"},
                     {"sqlglot.optimizer.merge_subqueries", "merge_subqueries"},
                     {"sqlglot.optimizer.eliminate_joins", "eliminate_joins"},
                     {"sqlglot.optimizer.eliminate_ctes", "eliminate_ctes"},
                     {"sqlglot.optimizer.qualify_columns", "quote_identifiers"},
                 };
                 for (const auto& [module, name] : rule_names)
                     rules.append(imports::module(module).attr(name));
                 return py::object(py::tuple(rules));
             }}});
    m.attr("VALIDATE_RULES") = py::tuple();
    py::list supported;
    for (const char* type : {"source", "seed", "model", "analysis", "snapshot"})
        supported.append(type);
    m.attr("SUPPORTED_RESOURCE_TYPES") = supported;

    m.def("get_parents", &get_parents, "tpl"_a);
    m.def("get_lowest_cte", &get_lowest_cte, "tpl"_a);
    m.def("revert_names", &revert_names, "names"_a, "find_replace"_a, "lookup"_a, "lower"_a = true);
    m.def("relation_placeholder", &relation_placeholder, "relation_name"_a, "dialect"_a);
    m.def("unquote_identifier", &unquote_identifier, "node"_a);
    m.def("unquote_table_identifier", &unquote_table_identifier, "node"_a);
    m.def("remove_comments", &remove_comments, "node"_a);
    m.def("adj_sqlglot_transform", &adj_sqlglot_transform, "ast_"_a, "transform_func"_a);
    m.def("filter_schema", &filter_schema, "parsed_sql"_a, "schema"_a);
    m.def("get_node_list", &get_node_list, "node_ids"_a, "table_dag_adj"_a);
    m.def("filter_model_graph", &filter_model_graph, "table_dag_adj"_a, "node_ids"_a,
          "adj_predecessor_depth"_a = 0, "adj_successor_depth"_a = 0);
    m.def("get_table_lineage_only", &get_table_lineage_only, "proj"_a, "node_ids"_a = py::none(),
          "predecessor_depth"_a = 0, "successor_depth"_a = 1);
    m.def("validate_qualify_columns_errors", &validate_qualify_columns_errors, "expression"_a);
    m.def("qualify_sql_item", &qualify_sql_item, "ast_"_a, "filtered_schema"_a, "dialect"_a);
    m.def("process_qualification_errors", &process_qualification_errors, "errors"_a,
          "qualification_errors_it"_a, "k"_a, "v_new"_a, "dialect"_a, "func_rules"_a,
          "node_lookup_inv"_a);
    m.def("optimize_sql_item", &optimize_sql_item, "ast_"_a, "filtered_schema"_a, "dialect"_a,
          "rules"_a);
    m.def("build_cli_error", &build_cli_error, "errors"_a, "error_type"_a, "node_lookup_inv"_a,
          "k"_a, "v_new"_a, "dialect"_a, "e"_a, "func_rules"_a);
    m.def("process_sql_item", &process_sql_item, "k"_a, "v"_a, "dialect"_a, "find_replace_dict"_a,
          "schema_replaced"_a, "errors"_a, "node_lookup_inv"_a, "full_optimize"_a = true);
    m.def("polyparse", &polyparse, "proj"_a, "node_ids"_a = py::none(),
          "adj_predecessor_depth"_a = 0, "adj_successor_depth"_a = 1, "use_for_lineage"_a = true,
          "recompile_if_necessary"_a = true);
}

}  // namespace kv::cli::lineage::parse
