// The SQL analysis behind column lineage: model selection, relation placeholders, per-model
// parsing, qualification and optimisation, and the driver `polyparse`
// (kestrovan.cli.lineage.parse).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "py/common.hpp"

namespace kv::cli::lineage::parse {

// A tree node's argument `name` (none when it has none), and whether that is set.
inline py::object arg(py::handle node, const char* name) {
    return node.attr("args").attr("get")(name);
}
inline bool has(py::handle node, const char* name) { return truth(arg(node, name)); }

// The relations that a query's own FROM and JOIN clauses read, in the order written (a table, a
// derived table, a table function, ...).
py::list sources_written(py::handle query);
// The call that a relation of a FROM or JOIN clause is, as a table (`generate_series(1, t.n) AS
// g(slot)`) or in a LATERAL (`LATERAL unnest(t.ids)`); none for any other relation
// (scope_qualification.cpp).
py::object table_call_of(py::handle relation);

// The steps of the SQL library's qualification of columns, scope by scope, that a caller varies.
// Each is called for every scope; the three around the outputs only for a query (no table
// function).
struct ScopeSteps {
    // Rewrites the scope's USING joins as conditions and answers, for star expansion, the tables
    // each USING column is read from; the library's own step when not given.
    std::function<py::object(py::object scope, py::object resolver)> expand_using;
    std::function<void(py::handle scope)> before_stars;
    // Just before and after the library names the query's outputs (its stars expanded).
    std::function<void(py::handle scope)> before_outputs;
    std::function<void(py::handle scope)> after_outputs;
};

// The library's qualification of the columns of `expression`, scope by scope, with `steps`;
// `schema` is a schema object already. Alias references are expanded where `expand_alias_refs`
// says so, and `infer_schema` is handed to the library's resolver.
py::object qualify_scopes(py::object expression, py::object schema, py::object infer_schema,
                          bool expand_alias_refs, const ScopeSteps& steps);

// Gives a select item (a name with an alias, or a table alias) the name `name`, quoted as its alias
// was; false, with nothing changed, for an item without an alias.
bool rename_item(py::handle item, const std::string& name);

// The single identifier that stands for a dbt relation name while SQL is analysed.
std::string relation_placeholder(const std::string& relation_name, const std::string& dialect);

// Whether a set operation under `root` is one of the query's own (a branch of the query), not part
// of a subquery inside an expression.
bool own_set_operation(py::handle node, py::handle root);

// Why the columns of a PIVOT or UNPIVOT cannot be followed (the end of a problem message), or
// empty text when they can. Whether qualification could read it where the SQL wrote it is asked
// before qualification: in a qualified tree it may stand in a join that the optimiser made.
std::string pivot_fault(py::handle pivot);

// The names of the columns that DuckDB's PIVOT statement groups by, for the PIVOT that stands for a
// statement with a GROUP BY (it groups by that list alone, not by every column it keeps); no value
// for any other.
std::optional<std::vector<std::string>> statement_group_by(py::handle pivot);

// The outcome of one model's SQL pipeline: its key (placeholder) and final tree, without
// comments, or no tree when the model failed (its record is then in the problem list); the
// rendered text only when asked for.
struct ModelAnalysis {
    py::object key = py::none();
    py::object tree = py::none();
    py::object text = py::none();
    // A shape that cannot be followed (its record says which) leaves the model's columns unknown:
    // no lineage is better than a wrong one.
    bool without_links = false;
    // For lineage: why the branches of a set operation anywhere in the model cannot be matched by
    // position ("branches of 2 and 1 columns"), or empty text.
    std::string branch_widths;
};

// Whether the final tree is rendered, and how: as analysed (with placeholders), or with the real
// relation names, as a problem record shows it (the tree then holds those names too).
enum class Rendering { none, placeholders, relation_names };

// The recursion limit under which a model's SQL is analysed: the library's parser, qualification
// and optimiser recurse as deep as the SQL nests, about 24 frames a level at most, and DuckDB
// allows expressions nested 1,000 levels deep.
inline constexpr int kNestingFrames = 40000;

// A record's text for SQL nested deeper than the analysis can follow, naming the depth: that of
// the tree where there is one, else of the brackets in the text.
std::string too_deep(py::handle tree, const std::string& text, const std::string& dialect);

ModelAnalysis analyse_sql(py::object k, py::object v, py::object dialect,
                          py::object find_replace_dict, py::object schema_replaced,
                          py::object errors, py::object node_lookup_inv, bool full_optimize,
                          Rendering render_sql);

// Whether a select item stands for as many columns as the warehouse finds when it runs the query,
// which no reading of the SQL can count: DuckDB's COLUMNS(...) expression anywhere in it
// (`columns('^jan')`, `min(columns(*))`).
bool warehouse_expands(py::handle item, const std::string& dialect);

// Whether a CTE was written in a WITH RECURSIVE clause, also once the optimiser has lifted it out
// of a WITH nested in a derived table into the query's own WITH, which does not say RECURSIVE.
bool written_recursive(py::handle cte);

// Whether an output name is one the SQL library makes up for a column that the SQL leaves unnamed
// ("_col_" and a number): no table has a column of that name.
bool generated_column_name(const std::string& name);

// Takes away the made-up names of columns that nothing reads by that name, so that SQL shown to
// a user reads as written; the tree is changed.
void drop_generated_aliases(py::handle tree);

// An expression of a model's analysed tree as SQL in the dialect, with the real relation names in
// place of placeholders (as a problem record shows them); the expression is left as it was.
std::string expression_with_relation_names(py::handle expression, py::handle find_replace_dict,
                                           const std::string& dialect);

// Everything the analysis gathers before any SQL is processed.
struct PolyparseFront {
    py::object dialect;
    py::object table_dag;
    py::object table_dag_with_parents;
    py::dict node_lookup;
    py::dict find_replace_dict;
    py::dict compiled_sql;
    py::dict paths;
    py::dict schema_replaced;
    // Placeholder to the names of the relation's columns in the catalog's order of position (as the
    // catalog writes them, byte for byte), for the relations whose catalog entry numbers its
    // columns 1 to n.
    py::dict columns_by_position;
    py::dict node_lookup_inv;
    py::list errors;
};

// Refuses, naming `function`'s argument `name`, a successor depth that the selection cannot count
// its levels with: an int beyond a C++ long long. Other depths go on as they came (a real number or
// None reaches as far as no limit would).
void check_successor_depth(py::handle depth, const char* function, const char* name);

PolyparseFront polyparse_front(py::object proj, py::object node_ids,
                               py::object adj_predecessor_depth, py::object adj_successor_depth,
                               bool recompile_if_necessary);

// One record for each requested id that is not a node of the model graph, each id once in the
// order given: the selection leaves such ids out, and a mistyped id must not pass for a node
// without lineage.
py::list dropped_id_records(py::object node_ids, py::object model_graph, py::object dialect);

// A graph's node-link form in a fixed order: nodes by name, links by their two ends, each
// link's kinds sorted. The same graph always gives the same text.
py::dict node_link_in_order(py::object graph);

py::list revert_names(py::handle names, py::handle find_replace, py::handle lookup,
                      bool lower = true);
py::tuple polyparse(py::object proj, py::object node_ids, py::object adj_predecessor_depth,
                    py::object adj_successor_depth, bool use_for_lineage,
                    bool recompile_if_necessary);
py::tuple get_table_lineage_only(py::object proj, py::object node_ids, py::object predecessor_depth,
                                 py::object successor_depth);

void register_parse(py::module_& m);

}  // namespace kv::cli::lineage::parse
