// What the source files of kestrovan.cli.lineage.lineage share: the operations each file defines
// for the others (bound in src/cli/lineage/lineage.cpp), the column styles and small text helpers.
// Not for callers outside the module: they include cli/lineage/lineage.hpp.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/lineage.hpp"
#include "cli/utils/strings.hpp"
#include "py/common.hpp"
#include "py/imports.hpp"

namespace kv::cli::lineage::lineage {

inline constexpr const char* kSeparator = "_____";
// The graph attribute under which a model's column graph keeps the kinds with which columns read
// themselves, where it asks for them (a recursive CTE's columns): column name -> set of kinds.
inline constexpr const char* kSelfReads = "self_reads";
// The edge attribute that names the kinds an edge holds only through reads inside a nested query
// that chooses rows (see subquery_reads.cpp); as a graph attribute, that some edge has such kinds.
inline constexpr const char* kSubqueryKinds = "subquery_kinds";
// The edge attribute that names the kinds an edge holds only through reads that choose which rows
// stay, not how many (see which_rows.cpp); as a graph attribute, that some edge has such kinds.
inline constexpr const char* kWhichKinds = "which_kinds";

inline std::string without_quotes(std::string text) {
    std::erase(text, '"');
    return text;
}

inline py::object exp() { return imports::sqlglot_exp(); }

// Names of the model are matched without regard to case, as Python maps it.
using utils::strings::lower;

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// --- edge kinds and column styles (edges.cpp) -------------------------------------------------

py::object lineage_select(py::object expression, py::object sel);
py::list find_characters_between_equal_and_parenthesis(const std::string& text);
// "as_is" when the select item passes columns through, "transform" when it computes something.
std::string select_item_kind(py::handle item);
// One edge of a model's column graph from the node named `from`; an edge already there gains the
// kinds, and a node never links to itself.
void add_edge(py::object g, const std::string& from, py::object to_, py::object ntype);
void add_sel_edge(py::object g, py::object tbl_name, py::object sel, py::object to_,
                  py::object ntype);
// Whether the lineage filters ask for the edges of `word` (an empty list asks for every kind).
bool wants(py::handle filters, const char* word);
// A new list holding the one kind.
py::list kinds(const char* kind);
// The lineage filter word that enables an edge kind.
std::string filter_word(const std::string& kind);

// How a model's column references are written as node names: rendered in the project's dialect
// without comments, or (`dialect` empty) in the library's default dialect as it renders them,
// comments included; then every double quote removed.
struct ColumnStyle {
    std::string dialect;
    // The dialect quotes identifiers with double quotes, which the removal takes away together
    // with the doubling of those inside a name.
    bool double_quotes;
    py::object identifier_type;
};

ColumnStyle column_style(const std::string& dialect);
// A column reference's node-name text in the given style: without the quotes that quote its
// identifiers (in a dialect that quotes with double quotes, a name's own double quote stays).
std::string column_text(py::handle column, const ColumnStyle& style);
// The node name of the column that a select item of a source gives, to match the names of
// `column_text` in the same style.
std::string output_node(py::handle source, py::handle item, const ColumnStyle& style);

// The column texts of a model: clause columns as the library's default dialect renders them,
// select items and windows in the project's dialect; the model's sources as (name, query, its
// select items as they stood before any was isolated), which a PIVOT over a CTE looks into, and
// the columns of the catalog's relations by placeholder (each none where it is not given).
struct ColumnStyles {
    ColumnStyle plain;
    ColumnStyle style;
    py::object sources = py::none();
    py::object schema = py::none();
    // The model's column graph, which holds the edges of the sources made so far, and the names
    // of its sources (a set).
    py::object graph = py::none();
    py::object source_names = py::none();
    // Whether the model's SQL may unnest a list or call a function that returns rows in a select
    // list (it names one): a model that does not is not searched for one.
    bool row_calls = true;
};

// --- the edges of one source (source_edges.cpp) -----------------------------------------------

// The column graph of one model's sources; `schema`: the catalog's columns by placeholder;
// `row_calls`: whether its SQL may unnest a list or call a function that returns rows.
void build_model_graph(py::object g, py::list sources, py::object filters,
                       const std::string& dialect, py::object schema, bool row_calls);

// The edges of one source: its select items, clauses, named windows and unnested lists, and the
// lateral subqueries and pivots it reads.
void add_source_edges(py::object g, py::object k, py::object query, py::object filters,
                      const ColumnStyles& styles);

// --- functions that return rows (row_functions.cpp) -------------------------------------------

// The call of a table function that a relation of a FROM or JOIN clause is (`generate_series(1,
// t.n) AS g(slot)`, `TABLE(FLATTEN(...))`), or none: any call there returns rows.
py::object table_function(py::handle relation);
// Whether a model's SQL (in lower case) may unnest a list or call, in a select list, a function
// that returns rows in `dialect`: it names one.
bool may_return_rows(const std::string& lowered_sql, const std::string& dialect);
// Whether `dialect` has functions of the select list that return rows that the SQL library reads
// as plain calls (or as generate_series), known by their names.
bool named_row_functions(const std::string& dialect);
// Of `calls`, found in the scope of `query`, those of its select list that return rows in
// `dialect`: UNNEST and EXPLODE in every dialect, and the set-returning functions of PostgreSQL,
// Redshift and Databricks by name.
std::vector<py::object> select_list_row_calls(py::handle query,
                                              const std::vector<py::object>& calls,
                                              const std::string& dialect);
// The columns that decide how many rows a call that returns rows gives (its arguments'), in the
// given style.
void row_count_reads(py::handle call, const ColumnStyle& style, std::vector<std::string>& out);

// --- rows chosen by ordering and by lateral subqueries (row_choices.cpp) ----------------------

// Whether a select query gives exactly one row whatever it reads: an aggregate without GROUP BY,
// HAVING, QUALIFY or a cut.
bool one_row(py::handle select);
// A column that chooses which rows of a query remain, and how: "filter" or "group_by"; `which`
// where it picks which rows stay, not how many (an ORDER BY).
struct RowChoice {
    std::string column;
    const char* kind;
    bool which;
};
// The columns of a query (its projection as it stands) that choose its rows besides its clauses,
// in the given style, as the lineage filters ask for them: the keys of DISTINCT ON and those of a
// plain DISTINCT, every item ("group_by"), and the ORDER BY that picks DISTINCT ON's row or that
// a LIMIT, OFFSET or FETCH cuts ("filter"), its own or that of a set operation whose branch it is.
std::vector<RowChoice> ordering_reads(py::handle query, const ColumnStyle& style,
                                      py::handle filters);
// Whether a select query's ORDER BY chooses its rows: a LIMIT, OFFSET or FETCH, or DISTINCT ON.
bool orders_chosen_rows(py::handle select);
// The columns of the lists that a query unnests and of the functions that return rows in its
// select list, which make each of its rows as many as they have elements or rows ("filter"), in
// the given style: those of an UNNEST joined to it (`unnests`, the query's UNNEST tables) and of
// the calls of its select list that return rows (`row_calls`: UNNEST as the library reads it,
// EXPLODE, generate_series, ...).
std::vector<std::string> unnested_row_choices(const std::vector<py::object>& unnests,
                                              const std::vector<py::object>& row_calls,
                                              const ColumnStyle& style);
// A lateral subquery or UNNEST (`body`) joined without LEFT that may give no row for a row of the
// query that reads it drops that row, and one that may give several repeats it, LEFT or not: the
// columns of its WHERE, GROUP BY, HAVING, QUALIFY and join conditions (an UNNEST's lists, as
// "filter") become parents, with their clause's kind, of every column of that query (`outputs`,
// its output nodes, a count of its rows too) in its graph `own`. A table function (`body` a call,
// in FROM, JOIN, LATERAL or a LATERAL VIEW) gives each row as many times as it gives rows, LEFT or
// not: the columns of its arguments are such parents ("filter").
void add_lateral_row_choices(py::object own, const std::vector<std::string>& outputs,
                             py::handle body, const ColumnStyle& style);

// --- rows counted over a CTE, and CTEs joined without a key (counted_rows.cpp) ----------------

// Column read -> the kinds with which it chooses rows.
using Reads = std::map<std::string, std::set<std::string>>;

// The aggregates of a select item (`item`, of the source named `k` whose query is `query`, the
// item's output node `from`) that read no column (`count(*)`, `count(1)`) count the rows of the
// relations that their query reads: where those are sources of the model already made (CTEs), the
// columns that choose their rows, and those of the sources they read in turn, become parents of
// the item, read only to choose rows.
void add_counted_rows(py::object g, const std::string& from, py::handle k, py::handle item,
                      py::handle query, const std::vector<py::object>& aggregates,
                      py::handle filters, const ColumnStyles& styles);
// The columns that choose the rows of the CTEs that a select query (of the source named `k`) reads,
// where it joins a relation without a key (CROSS JOIN, a comma, ON TRUE): each of its rows stands
// once for each row of the others, so those columns choose the rows of every column of the query.
// A CTE that gives one row whatever it reads chooses none.
Reads keyless_join_reads(py::handle query, py::handle k, const ColumnStyles& styles);

// --- the branches of EXCEPT and INTERSECT (compared_branches.cpp) -----------------------------

// The edges of a source (name `k`) that is a branch of an EXCEPT or INTERSECT: its own, where the
// right side of an EXCEPT reads every column only to choose rows ("filter"), and a "filter" edge
// from every column of the result to every column whose values the branch's items give, which
// the other side's rows are compared with. False, with no edge made, for any other source.
bool add_compared_branch_edges(py::object g, py::object k, py::object query, py::object filters,
                               const ColumnStyles& styles);

// --- columns read only inside a nested query that chooses rows (subquery_reads.cpp) ----------

// An edge of kind `kind` (a clause's kind) from the node named `from` to a column that a nested
// query of a clause or of a select item reads to choose its rows: the kind is held only through
// such reads unless a direct read gives the edge the same kind.
void add_subquery_edge(py::object g, const std::string& from, py::object to_, const char* kind);
// Copies the edges of `own`, a graph of the source's own made with every kind, into the model's
// graph `g` with the kinds the filters ask for; a kind that an edge holds only through reads inside
// a nested query is held so in `g` too. With `only_filters` every kind is copied as "filter", held
// as a nested query's (what the right side of an EXCEPT reads only chooses rows). `seen`, when
// given, is told each kind of each edge, and whether the edge holds it through such reads alone,
// before the filters apply.
using KindSeen = std::function<void(py::handle to, const std::string& kind, bool nested)>;
void copy_private_edges(py::object g, py::handle own, py::handle filters, bool only_filters = false,
                        const KindSeen& seen = {});
// Whether the model's column graph has edges of such kinds.
bool holds_subquery_reads(py::handle g);
// Removes a CTE-level column, joining each edge into it with each edge out of it: the kinds of both
// (the union along a chain), but where the edge into it holds a kind only through a nested query's
// read, that kind alone, whatever lies beyond.
void collapse_column(py::object g, py::object node);
// The graph's marks of such kinds taken away, once its CTE-level columns are collapsed.
void drop_subquery_marks(py::object g);

// --- which rows stay, not how many (which_rows.cpp) --------------------------------------------

// An edge of kind `kind` from the node named `from` to a column read only to choose which rows stay
// (an ORDER BY under a LIMIT, ...): the kind is held so unless another read gives the edge the same
// kind, which decides how many rows stay too.
void add_which_edge(py::object g, const std::string& from, py::object to_, const char* kind);
// The kinds an edge (its attributes) holds only through such reads.
std::set<std::string> which_only_kinds(py::handle data);
// Whether the model's column graph has edges of such kinds; their marks taken away, once what
// counts rows has read them.
bool holds_which_reads(py::handle g);
void drop_which_marks(py::object g);
// Whether a column (under `top`, a clause or a select item) is read in the ORDER BY of a
// ROW_NUMBER window: it picks which row gets which number, never how many rows a filter on those
// numbers keeps.
bool orders_row_numbers(py::handle column, py::handle top);
// Whether a query groups its rows (GROUP BY, DISTINCT, DISTINCT ON): which rows reach it then
// decides how many groups there are and how many rows each holds.
bool groups_rows(py::handle query);
// Whether one of the windows numbers rows (ROW_NUMBER).
bool numbers_rows(const std::vector<py::object>& windows);
// What a count of the rows that a read of `column` (a node of the model's graph `g`) chooses reads
// in its place: the column itself, or, where it is a CTE's row number (passed on unchanged on the
// way), what partitions those numbers, since a filter on them keeps as many rows of each partition
// whatever orders them.
std::vector<std::string> counted_reads(py::handle g, py::handle column);

// --- struct fields (struct_fields.cpp) ---------------------------------------------------------

// A field read from a struct literal becomes the field's expression; a struct literal that a CTE
// selects gives each of its fields a column of its own (`struct.field`, also where a later CTE
// passes the struct on), which a field read of that CTE's struct column reads, written as a
// column of three parts. `sources` are the model's sources, in order; their queries are changed.
// `accesses` holds, for each source, the field accesses of its query (Dot, Bracket and
// StructExtract nodes) in the order of its breadth-first walk.
void read_struct_fields(py::list sources, const std::vector<py::list>& accesses,
                        const ColumnStyle& style);

// --- PIVOT over an UNPIVOT (unpivoted_values.cpp) ----------------------------------------------

// What a PIVOT's aggregated column holds where it is an UNPIVOT's value column and the PIVOT
// pivots on that UNPIVOT's name column (through columns passed on unchanged).
struct UnpivotedValues {
    // The aggregated column, as the PIVOT's reads name it.
    std::string value_read;
    // The unpivoted column of each name (lower case), as a read.
    std::map<std::string, std::string> by_name;
    // The name of each value of the PIVOT's IN list (lower case), or no value for one that is no
    // text.
    std::vector<std::optional<std::string>> values;
};

// For a PIVOT over the source named `source` (a CTE of the model, or its own derived table).
std::optional<UnpivotedValues> unpivoted_values(py::handle pivot, const std::string& source,
                                                const ColumnStyles& styles);
// The grouping keys of a PIVOT (not an UNPIVOT) over the relation named `source`, as reads: the
// columns of that relation that it neither aggregates nor pivots on, or the GROUP BY list of the
// DuckDB statement it was written as; `kept_reads` (the columns that the query reads of it and it
// passes on) where the relation's columns are not known (pivot_groups.cpp).
std::vector<std::string> pivot_grouping_keys(py::handle pivot, const std::string& source,
                                             const std::vector<std::string>& kept_reads,
                                             const ColumnStyles& styles);
// The reads of the pivoted column of the IN list's value number `value`, with the aggregated
// column replaced by the column unpivoted under that value's name.
void narrow_to_unpivoted(py::list& reads, const UnpivotedValues& unpivoted, std::size_t value);

// --- set-operation branches (branches.cpp) -----------------------------------------------------

// Whether a node only puts parentheses around a query: a parenthesis, or a subquery without an
// alias (a branch of a set operation, not a derived table).
bool parenthesises(py::handle node);
// A set operation's operand as the query it holds, its parentheses taken away.
py::object without_parentheses(py::object operand);
// The set operations whose branch `query` is, through parentheses, innermost first: each with the
// side that holds it ("this" or "expression").
std::vector<std::pair<py::object, std::string>> enclosing_set_operations(py::handle query);

// Names every item of a later branch of the set operations that split `root` (a CTE or the main
// query) after the item at the same position in the first branch, or by name for UNION ... BY
// NAME, in place. Branches that cannot be matched (a star whose columns are not known, an item
// that the warehouse of `dialect` expands, another width) are added to `unmatched`, which holds
// them, so that they are told apart by identity after the tree has dropped them; `problem` says
// why (the first reason met) unless the reason is another width, which the reading of the SQL
// names wherever the set operation stands.
void match_branches_by_position(py::object root, std::vector<py::object>& unmatched,
                                std::string& problem, const std::string& dialect);

// --- columns that the SQL leaves unnamed (unnamed_columns.cpp) --------------------------------

// A column of a model's output that its SQL gives no name: the SQL library names it `_col_N`, the
// warehouse in a way of its own, which only the catalog tells.
struct UnnamedColumn {
    std::size_t position;
    // The name it stands under in the model's column graph.
    std::string name;
    // The expression, as SQL with the real relation names.
    std::string expression;
};

struct UnnamedColumns {
    // The model's output columns under a generated name, each now named `_col_<position>`, so
    // that no two share a node; each later branch of a set operation takes these names too.
    std::vector<UnnamedColumn> columns;
    // The names of its other columns (those that are no star), but for:
    std::vector<std::string> named;
    // Its items that stand for the columns a COLUMNS expression selects, under a name the SQL
    // gives them (DuckDB's `COLUMNS('q(\d)') AS 'quarter_\1'`): which columns those are, and their
    // names, only the warehouse knows.
    std::vector<UnnamedColumn> expanded;
    // The number of the output's columns, and why it is not known, if it is not (a star left
    // standing or an item that the warehouse expands; branches matched by name, where a generated
    // name matches no column the warehouse makes).
    std::size_t width = 0;
    std::string unknown;
};

// Finds and renames the unnamed columns of a model's main query (for a set operation its first
// branch), before its sources are split.
UnnamedColumns find_unnamed_columns(py::object main_query, py::handle find_replace_dict,
                                    const std::string& dialect);

// Gives the nodes of the unnamed columns in the model's column graph `g` the catalog's names at
// their positions (`catalog_names`: the model's column names in order, or no value), as the
// catalog writes them, when the catalog has as many columns as the query and none of those names
// is that of another of its columns; otherwise removes them and answers why, naming each.
// `spelled` gains the nodes so named: their names stay as the catalog writes them, where the
// answer writes other column names in lower case.
std::string name_unnamed_columns(py::object& g, const std::string& model,
                                 const UnnamedColumns& unnamed, py::handle catalog_names,
                                 py::list& spelled);

// Removes the nodes of the model's items that stand for the columns a COLUMNS expression selects
// from `g`, and answers what was not followed, naming each; empty when there is none.
std::string drop_expanded_columns(py::object g, const std::string& model,
                                  const UnnamedColumns& unnamed);

// --- relations that several nodes name (shared_relations.cpp) ---------------------------------

// A relation that several nodes of the node lookup name (a seed and a source on one table) has one
// placeholder in every model's SQL: in each model's answer its columns are named by the node that
// model reads through `ref` or `source` (the manifest's depends_on, through ephemeral models).
class SharedRelations {
  public:
    SharedRelations(py::handle proj, py::handle node_lookup, py::handle find_replace_dict);
    bool empty() const { return owner_of.empty(); }
    // Renames, in a model's graph (its nodes, edges and the nodes named as the catalog writes
    // them), the columns of the shared relations that the model reads through its parents, or is,
    // to a name of their node's own. Answers, for a shared relation that the model reads through
    // several of its parents, which its SQL cannot tell apart, why its links name one of them;
    // empty otherwise.
    std::string name_for_model(const std::string& model_placeholder, py::handle model_id,
                               py::list& nodes, py::list& edges, py::list& spelled) const;
    // The name under which a node's catalog columns stand: its own where it shares its relation.
    std::string placeholder_of(const std::string& id, const std::string& placeholder) const;
    // Adds the way back from those names to their nodes to the inverse maps of the renaming.
    void add_names(py::dict& find_replace_inv, py::dict& lookup_node_inv) const;

  private:
    struct Owner {
        std::string placeholder;
        std::string owned;
        std::size_t position;
        std::string relation;
    };
    py::object manifest_nodes;
    // Node -> its relation's placeholder, its own name for it and its place in the lookup.
    std::map<std::string, Owner> owner_of;
    std::map<std::string, std::string> owned_ids;
};

// --- the model graph (model_graph.cpp) --------------------------------------------------------

py::list union_helper(py::object ast, py::object name_override);

// The read-only inputs that every model's analysis shares, in this order: the placeholder map,
// the schema by placeholder, the node lookup by relation, the dialect, the analysed models'
// placeholders, the lineage filters and the catalog's column names by position.
enum SharedPart { kFindReplace, kSchema, kLookupInv, kDialect, kAnalysed, kFilters, kPositions };

// One model, from its compiled SQL to its collapsed column graph: (the model's placeholder or no
// value, its problem records, its graph as (nodes, edges) or no value, its cycle record or no
// value, the nodes of its graph named as the catalog writes them). Runs in the calling process or
// in a worker, which receives `shared` once.
py::tuple analyse_model(py::tuple shared, py::object k, py::object sql);

}  // namespace kv::cli::lineage::lineage
