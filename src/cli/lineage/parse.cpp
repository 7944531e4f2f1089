// The SQL analysis behind column lineage. Relation names are swapped for single placeholder
// identifiers ("a_____b_____c") so the parser sees each dbt relation as one table; every model is
// parsed, qualified and optimised in the project's dialect, and problems become records, never
// errors, so one broken model never hides the lineage of the others. This file registers the
// module; its operations are defined by topic in src/cli/lineage/parse/.
#include "cli/lineage/parse.hpp"

#include <utility>

#include "cli/hints.hpp"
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
    typing::declare(m, "RULES",
                    "tuple[collections.abc.Callable[..., sqlglot.expressions.Expression], ...]");
    m.attr("VALIDATE_RULES") = py::tuple();
    py::list supported;
    for (const char* type : {"source", "seed", "model", "analysis", "snapshot"})
        supported.append(type);
    m.attr("SUPPORTED_RESOURCE_TYPES") = supported;

    using namespace hints;
    using Texts = py::typing::Dict<py::str, py::str>;
    using Nodes = Sequence<Expression>;
    // A qualification finding: the error that names the column.
    using Findings = py::typing::List<Named<"sqlglot.errors.OptimizeError">>;
    // Column name to type text, by relation.
    using Schema = py::typing::Dict<py::str, Texts>;
    using Rules = py::typing::Iterable<py::typing::Callable<Anything(py::ellipsis)>>;
    using NodeIds = Optional<py::typing::List<py::str>>;
    m.def("get_parents", typed<Nodes(Nodes)>(&get_parents), "tpl"_a);
    m.def("get_lowest_cte", typed<Optional<py::str>(Nodes)>(&get_lowest_cte), "tpl"_a);
    m.def("revert_names",
          typed<List<py::str>(Sequence<py::str>, As<Texts>, As<Texts>, bool)>(
              [](py::handle names, py::handle find_replace, py::handle lookup, bool lower) {
                  return revert_names(names, find_replace, lookup, lower);
              }),
          "names"_a, "find_replace"_a, "lookup"_a, "lower"_a = true);
    m.def("relation_placeholder", &relation_placeholder, "relation_name"_a, "dialect"_a);
    m.def("unquote_identifier", typed<Expression(Expression)>(&unquote_identifier), "node"_a);
    m.def("unquote_table_identifier", typed<Expression(Expression)>(&unquote_table_identifier),
          "node"_a);
    m.def("remove_comments", typed<Expression(Expression)>(&remove_comments), "node"_a);
    m.def("adj_sqlglot_transform",
          typed<void(Expression, As<py::typing::Callable<Expression(Expression)>>)>(
              &adj_sqlglot_transform),
          "ast_"_a, "transform_func"_a);
    m.def("filter_schema", typed<As<Schema>(Expression, As<Schema>)>(&filter_schema),
          "parsed_sql"_a, "schema"_a);
    m.def("get_node_list", typed<NodeIds(NodeIds, Graph)>(&get_node_list), "node_ids"_a,
          "table_dag_adj"_a);
    // The selection's graph, the selection with parents, and the node lists of both.
    using Selection = Tuple<Graph, Graph, py::typing::List<py::str>, py::typing::List<py::str>>;
    m.def("filter_model_graph", typed<Selection(Graph, NodeIds, Int, Int)>(&filter_model_graph),
          "table_dag_adj"_a, "node_ids"_a, "adj_predecessor_depth"_a = 0,
          "adj_successor_depth"_a = 0);
    // The lineage answer without columns: its problem part holds no record (an empty mapping
    // unless a requested id is no node), and a node without a file has no path.
    using TableLineage =
        Tuple<JsonObject, JsonObject, py::typing::Union<py::typing::List<CliError>, JsonObject>,
              py::typing::Dict<py::str, py::typing::Optional<py::str>>>;
    m.def("get_table_lineage_only",
          typed<TableLineage(Project, NodeIds, Int, Int)>(&get_table_lineage_only), "proj"_a,
          "node_ids"_a = py::none(), "predecessor_depth"_a = 0, "successor_depth"_a = 1);
    m.def("validate_qualify_columns_errors",
          typed<As<Findings>(Expression)>(&validate_qualify_columns_errors), "expression"_a);
    m.def("qualify_sql_item",
          typed<Tuple<Expression, Findings>(Expression, As<Schema>, Dialect)>(&qualify_sql_item),
          "ast_"_a, "filtered_schema"_a, "dialect"_a);
    m.def("process_qualification_errors",
          typed<CliErrors(CliErrors, Sequence<Named<"sqlglot.errors.OptimizeError">>, Text, Text,
                          Dialect, As<Rules>, As<Texts>)>(&process_qualification_errors),
          "errors"_a, "qualification_errors_it"_a, "k"_a, "v_new"_a, "dialect"_a, "func_rules"_a,
          "node_lookup_inv"_a);
    m.def("optimize_sql_item",
          typed<Expression(Expression, As<Schema>, Dialect, As<Rules>)>(&optimize_sql_item),
          "ast_"_a, "filtered_schema"_a, "dialect"_a, "rules"_a);
    m.def("build_cli_error",
          typed<void(CliErrors, ErrorType, As<Texts>, Text, Text, Dialect, Named<"Exception">,
                     As<Rules>)>(&build_cli_error),
          "errors"_a, "error_type"_a, "node_lookup_inv"_a, "k"_a, "v_new"_a, "dialect"_a, "e"_a,
          "func_rules"_a);
    // Trees and SQL texts by placeholder, and the problem records.
    using Processed =
        Tuple<py::typing::Dict<py::str, Expression>, Texts, py::typing::List<CliError>>;
    m.def("process_sql_item",
          typed<Processed(Text, Text, Dialect, As<Texts>, As<Schema>, CliErrors, As<Texts>, bool)>(
              &process_sql_item),
          "k"_a, "v"_a, "dialect"_a, "find_replace_dict"_a, "schema_replaced"_a, "errors"_a,
          "node_lookup_inv"_a, "full_optimize"_a = true);
    // The nine parts of the analysis: SQL texts, trees and column schemas by placeholder, the
    // selection's graph and the selection with parents, the problem records, relation name to
    // placeholder, unique id to relation name, unique id to original file path.
    using PolyparseResult = Tuple<Texts, py::typing::Dict<py::str, Expression>, Schema, Graph,
                                  Graph, py::typing::List<CliError>, Texts, Texts, Texts>;
    m.def("polyparse", typed<PolyparseResult(Project, NodeIds, Int, Int, bool, bool)>(&polyparse),
          "proj"_a, "node_ids"_a = py::none(), "adj_predecessor_depth"_a = 0,
          "adj_successor_depth"_a = 1, "use_for_lineage"_a = true,
          "recompile_if_necessary"_a = true);
}

}  // namespace kv::cli::lineage::parse
