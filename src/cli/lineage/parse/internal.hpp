// What the source files of kestrovan.cli.lineage.parse share: the operations each file defines for
// the others (bound in src/cli/lineage/parse.cpp) and small text and tree helpers. Not for callers
// outside the module: they include cli/lineage/parse.hpp.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/parse.hpp"
#include "cli/utils/strings.hpp"
#include "py/common.hpp"
#include "py/imports.hpp"

namespace kv::cli::lineage::parse {

inline constexpr const char* kModule = "kestrovan.cli.lineage.parse";
inline constexpr const char* kSeparator = "_____";
// The mark in a CTE body's metadata that its WITH said RECURSIVE (see `written_recursive`).
inline constexpr const char* kWrittenRecursive = "kestrovan_written_recursive";

inline std::string erase_char(std::string text, char c) {
    std::erase(text, c);
    return text;
}

using utils::strings::lower;
using utils::strings::upper;

inline py::object exp() { return imports::sqlglot_exp(); }

inline py::object module_attr(const char* name) { return imports::module(kModule).attr(name); }

// The library's dialect of that name (or for that dialect, or its default for none), and its
// types of token.
inline py::object dialect_of(py::handle dialect) {
    return imports::module("sqlglot.dialects.dialect")
        .attr("Dialect")
        .attr("get_or_raise")(dialect);
}
inline py::object dialect_of(const std::string& dialect) { return dialect_of(py::str(dialect)); }
inline py::object token_types() { return imports::module("sqlglot.tokens").attr("TokenType"); }

// The token types that open and those that close a bracket: parentheses and square brackets, and
// with `braces` braces too.
struct BracketTokens {
    py::list opening;
    py::list closing;
};
inline BracketTokens bracket_tokens(bool braces) {
    py::object types = token_types();
    BracketTokens out;
    for (const char* name : {"L_PAREN", "L_BRACKET"}) out.opening.append(types.attr(name));
    for (const char* name : {"R_PAREN", "R_BRACKET"}) out.closing.append(types.attr(name));
    if (braces) {
        out.opening.append(types.attr("L_BRACE"));
        out.closing.append(types.attr("R_BRACE"));
    }
    return out;
}

// --- tree helpers (tree.cpp) ------------------------------------------------------------------

// Calls `visit(node, depth)` for every node of the tree (its root at depth 1), by a walk over the
// nodes' arguments that keeps its own stack, however deep the tree. The nodes are borrowed: the
// visit changes no argument.
template <typename Visit>
void walk_nodes(py::handle tree, Visit visit) {
    py::object expression_cls = exp().attr("Expression");
    std::vector<std::pair<PyObject*, std::size_t>> stack{{tree.ptr(), 1}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        visit(node, depth);
        py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttrString(node, "args"));
        if (!args) throw py::error_already_set();
        if (!PyDict_Check(args.ptr())) continue;
        PyObject* key;
        PyObject* value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
            if (PyList_Check(value)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
                    PyObject* child = PyList_GET_ITEM(value, i);
                    if (PyObject_IsInstance(child, expression_cls.ptr()) == 1)
                        stack.emplace_back(child, depth + 1);
                }
            } else if (PyObject_IsInstance(value, expression_cls.ptr()) == 1) {
                stack.emplace_back(value, depth + 1);
            }
        }
    }
}

// The same as the transform with `remove_comments` (which gives every node back unchanged), by a
// plain walk over the arguments: a fraction of the transform's cost.
void drop_comments(py::handle tree);

py::object unquote_identifier(py::object node);
py::object unquote_table_identifier(py::object node);
py::object remove_comments(py::object node);
void adj_sqlglot_transform(py::object ast_, py::object transform_func);
// The stars, pivots, set operations, named arguments (`name := value`), NATURAL JOINs, GROUP BY
// ALL clauses, struct literals, list comprehensions and `read_csv` calls of a tree, in the order of
// its breadth-first walk, and whether it has a WITH RECURSIVE clause; and its ORDER BY ALL clauses.
struct TreeShapes {
    std::vector<py::object> stars;
    std::vector<py::object> pivots;
    std::vector<py::object> set_operations;
    std::vector<py::object> named_arguments;
    // NATURAL JOINs, GROUP BY clauses that say ALL, and struct literals.
    std::vector<py::object> natural_joins;
    std::vector<py::object> groups_by_all;
    // The ORDER BY clauses of a query or set operation that say ALL (DuckDB's `ORDER BY ALL`,
    // which the parser reads as a column named `all`), found apart (`find_orders_by_all`).
    std::vector<py::object> orders_by_all;
    std::vector<py::object> structs;
    std::vector<py::object> comprehensions;
    // The `read_csv` calls, which qualification would learn the columns of from the file.
    std::vector<py::object> file_reads;
    bool recursive = false;
};
// The schema's entries for the relations that the tree reads; `misread` tells whether the tree
// holds a shape that the optimiser's subquery unnesting misreads; `shapes`, when given, gains the
// tree's stars, pivots, set operations, named arguments and list comprehensions and whether it has
// a recursive CTE.
py::dict filter_schema_noting(py::object parsed_sql, py::object schema, bool& misread,
                              TreeShapes* shapes = nullptr);
py::dict filter_schema(py::object parsed_sql, py::object schema);
// Of the set operations (not BY NAME) whose branches SQL matches by position, the first whose two
// sides give different numbers of columns, as "branches of <first> and <other> columns"; empty
// when there is none; a branch whose width only the warehouse knows (a star left standing, an item
// it expands) is never counted. Read before the optimiser prunes the columns that nothing reads.
std::string branches_of_other_widths(const std::vector<py::object>& set_operations,
                                     const std::string& dialect);

// --- model selection (selection.cpp) ----------------------------------------------------------

py::object get_node_list(py::object node_ids, py::object table_dag_adj);
py::tuple filter_model_graph(py::object table_dag_adj, py::object node_ids,
                             py::object adj_predecessor_depth, py::object adj_successor_depth);

// --- qualification checks and problem records (qualify.cpp) -----------------------------------

py::object get_parents(py::object tpl);
py::object get_lowest_cte(py::object tpl);
py::object optimize_error(const std::string& message);
// Where a finding's node stands, as its message says it: " in cte: 'name'" or " in main clause"
// (without the leading blank unless `unresolved`).
std::string place_of(py::handle node, bool unresolved);
py::list validate_qualify_columns_errors(py::object expression);
// The columns among a table call's arguments written without their relation, in `query` itself
// (not in a query nested in the call), which the library's qualification leaves as they are.
py::list arguments_without_relation(py::handle call, py::handle query);
// Every `read_csv` call of the tree made a table function whose columns qualification does not
// learn by reading the file it names (file_reads.cpp).
void leave_files_unread(py::handle tree);
// The same for the `read_csv` calls already found.
void leave_files_unread(const std::vector<py::object>& calls);
// The library's qualification of a tree (no identifiers quoted, nothing validated, the schema
// inferred where it is missing), with the names the warehouse gives a query's columns
// (output_names.cpp): a star lists its sources in the order of the FROM and JOIN clauses, and in
// DuckDB no two columns of one query share a name.
py::object qualify_as_warehouse(py::object tree, py::object schema, const std::string& dialect);
py::tuple qualify_sql_item(py::object ast_, py::object filtered_schema, py::object dialect);
// The same for a tree whose `read_csv` calls have already been left unread.
py::tuple qualify_files_left_unread(py::object ast_, py::object filtered_schema,
                                    py::object dialect);
py::object process_qualification_errors(py::object errors, py::object qualification_errors_it,
                                        py::object k, py::object v_new, py::object dialect,
                                        py::object func_rules, py::object node_lookup_inv);
// The optimiser's rule loop on the tree itself; `failed_rule` names the rule that raised, if any.
py::object run_rules(py::object tree, py::object schema, const std::string& dialect,
                     py::handle rules, py::object* failed_rule);
// The library's schema reads each column name of a mapping as SQL: a name that is not one word (a
// quote in it, a blank, a dot) goes in quoted, so that it reads back as itself. Only tables that
// hold such a name are copied.
py::object names_read_as_written(py::object filtered_schema, const std::string& dialect);
// The schema object that qualification and the rules share for one model.
py::object schema_object(py::object filtered_schema, const std::string& dialect);
py::object optimize_sql_item(py::object ast_, py::object filtered_schema, py::object dialect,
                             py::object rules);
void build_cli_error(py::object errors, py::object error_type, py::object node_lookup_inv,
                     py::object k, py::object v_new, py::object dialect, py::object e,
                     py::object func_rules);

// --- PIVOT and UNPIVOT (pivots.cpp) -----------------------------------------------------------

// Whether a PIVOT is DuckDB's PIVOT statement, which names its relation or its aggregates itself.
bool is_statement(py::handle pivot);
// A finding's message: the PIVOT or UNPIVOT, where it stands, and why it cannot be followed.
std::string pivot_message(py::handle pivot, const std::string& fault);
// The SELECT that DuckDB's PIVOT statement stands for: the standard PIVOT of its source, which the
// parser names the columns of; with a GROUP BY, only the grouped columns are kept besides them.
py::object statement_as_select(py::handle pivot, const std::string& dialect);
// Why qualification cannot read an UNPIVOT as written; empty when it can. The library expands a
// star over a join with it, and qualifies every column written without a table by it, as if every
// column came out of the UNPIVOT. Once qualified, an UNPIVOT that the optimiser has merged into a
// query with a join (from a CTE or a derived table) is followed like any other.
std::string unqualifiable_fault(py::handle pivot);
// An UNPIVOT presented to qualification as the PIVOT whose columns are its name and value columns:
// the library then expands a star over it to the columns it keeps followed by those two, as the
// warehouse does, and takes the two for no columns of the relation. `shape_findings` turns it
// back; its name and value columns stay bare identifiers.
void present_as_pivot(py::handle pivot);
// The names an UNPIVOT that cannot be followed gives its value and name columns, written as plain
// columns, become bare identifiers: they are no columns of any relation, and qualification would
// otherwise call them ambiguous beside the finding that says why the UNPIVOT cannot be followed.
void unread_made_names(py::handle pivot);
// The library cannot walk a derived table whose query is a PIVOT statement (it fails on one whose
// columns it does not know): such a statement whose columns are not known becomes a CTE of the
// query that reads it, under the derived table's name, as the optimiser would put it; its columns
// are then unknown as a CTE's are.
void lift_statement_into_cte(py::handle pivot);
// Names each CTE that a PIVOT or UNPIVOT with a name of its own reads by the CTE's own name: the
// library would name it as the pivot, and then take it for no CTE (it would neither expand a star
// over it nor keep the CTE). A star qualified by the pivot's name is left to the library, which
// cannot expand it either way: it is then a finding. Whether one of the PIVOTs and UNPIVOTs (a
// PIVOT statement's relation is its own) reads a CTE.
bool name_pivoted_ctes(const std::vector<py::object>& pivots, py::handle tree);
// DuckDB's UNPIVOT statements (`UNPIVOT rel ON cols [INTO NAME n VALUE v]`, also in parentheses)
// written as the SELECTs they stand for (`SELECT * FROM rel UNPIVOT (v FOR n IN (cols))`), which
// the library reads; the text as it was where there is none, or where it cannot be tokenized.
std::string unpivot_statements_as_selects(const std::string& text);

// --- star lists and stars that cannot be expanded (stars.cpp) ---------------------------------

// A select item that is a star, in the query whose projection list holds it.
struct StarNote {
    py::object select;
    py::object item;
    // The items before it that are no stars: its columns begin at least this far in.
    std::size_t position = 0;
    // The entries (expression AS name) of its REPLACE list, each expression in parentheses.
    py::list replaced;
};

// The query whose projection list holds `star`, and the item that holds it there (the star, or
// the column `t.*`); none when the star is no select item (as in count(*)).
std::pair<py::object, py::object> projection_of(py::handle star);
// Whether each of `stars` (stars with a list of renamed columns) replaces columns, rather than
// renaming them. The library reads Snowflake's RENAME and REPLACE into the one list: the keyword
// that the text writes after each star tells them apart.
std::vector<bool> replaces(const std::vector<py::object>& stars, py::handle tree,
                           const std::string& dialect, const std::string& text);
// The columns that a star's REPLACE list computes, put in place of the columns of the same name
// that the star gave. The list's expressions were qualified where they stood, inside the star.
void put_replacements(const StarNote& note);
// The coalesced join columns that the library's expansion of a star (which it has expanded) put in
// although its EXCLUDE list names them: taken out, as the warehouse leaves them out
// (excluded_join_keys.cpp).
void drop_excluded_join_keys(const StarNote& note);
// The finding for a star that qualification could not expand, naming the relations and CTEs whose
// columns are not known; none when the star reads no relation at all (a table function, a list of
// values).
py::object unexpanded_finding(const StarNote& note, const std::vector<const StarNote*>& unexpanded,
                              const std::vector<py::object>& unfollowed, py::handle schema);

// --- unnamed output items and named arguments (unnamed_items.cpp) -----------------------------

// A query as its parentheses hold it: a parenthesis, or a subquery without an alias.
py::object unparenthesised(py::object query);
// Whether an output item without an alias keeps a name of its own in every warehouse: a column,
// also in parentheses, a path into one, a star.
bool keeps_its_name(py::object item);
// The items of the model's output (its main query, every branch of its own set operations) that
// the SQL leaves unnamed, but which the library would name after a column or a value they hold (a
// cast after its operand, a string after its text), take the library's name for an unnamed
// column, `_col_<position>`: each warehouse names them its own way (DuckDB "CAST(amount AS
// INTEGER)", "'x'"), which only the catalog tells.
void name_unaliased_items(py::object tree);
// A named argument of a call (DuckDB's `struct_pack(a := amount)`, PostgreSQL's `f(a := amount)`)
// is read as a comparison whose left side is a column: its name becomes a bare identifier, so that
// only its value is read. (`=>` is read with its name apart already.)
void name_named_arguments(const std::vector<py::object>& named_arguments);
// A key of a struct literal written as a name (DuckDB's `{name: city}`) is read as a column: it
// becomes a bare identifier, so that only the field's value is read.
void name_struct_keys(const std::vector<py::object>& structs);
// The variable of a list comprehension (DuckDB's `[x * 2 FOR x IN list IF x > 0]`) is read as a
// column, in its expression and condition too: there it becomes a bare identifier, as a lambda's
// parameter is, so that only the list it runs over is read.
void unread_comprehension_variables(const std::vector<py::object>& comprehensions);

// --- clauses read as something else than the warehouse reads them (clauses.cpp) ---------------

// Whether a join is a NATURAL JOIN.
bool is_natural(py::handle join);

// A qualified copy of a tree, made before the tree's own qualification for the rewrites that must
// know the columns qualification finds (a star expanded, a derived table's columns): made once,
// when first asked for, and shared (early_qualification.cpp).
class EarlyQualification {
  public:
    EarlyQualification(py::object tree, py::object schema, py::object dialect)
        : tree_(std::move(tree)), schema_(std::move(schema)), dialect_(std::move(dialect)) {}
    // The copy made when first asked for, or none where its qualification failed.
    py::object copy();
    // The same, of the tree as it is now: made again when the tree has changed since.
    py::object current_copy();
    // The tree has been changed since the copy was made (if it was).
    void tree_changed() { changed_ = made_; }
    const py::object& schema() const { return schema_; }
    const py::object& dialect() const { return dialect_; }

  private:
    py::object tree_;
    py::object schema_;
    py::object dialect_;
    py::object copy_ = py::none();
    bool made_ = false;
    bool changed_ = false;
};

// Before qualification: each NATURAL JOIN becomes the USING join of the columns that the joined
// relation shares with the relations before it (as the early qualification of the tree finds their
// columns), so that its keys are known and a shared column written without a table is the
// coalesced column, as the warehouse makes it. One whose columns are not known stays as written.
void natural_joins_as_using(const std::vector<py::object>& natural_joins,
                            EarlyQualification& early);
// Before qualification: the first branch of each UNION BY NAME that a CTE or a derived table holds
// gets each name that only a later branch has, as a NULL column, so that qualification gives the
// set operation the warehouse's columns (as the early qualification of `tree` finds them where a
// branch selects a star) (by_name_unions.cpp).
void pad_by_name_unions(py::object tree, const std::vector<py::object>& set_operations,
                        EarlyQualification& early);
// After qualification, before the optimiser: each GROUP BY ALL becomes the list of the select items
// it groups by (those without an aggregate, a window or a query of their own that read a column),
// so that its columns are read as a GROUP BY list's are and the projection pushdown, which takes
// away the items that nothing reads, cannot take the grouping away with them.
void spell_out_group_by_all(const std::vector<py::object>& groups);
// The ORDER BY clauses of a tree that say ALL: each orders a query (or set operation) by every one
// of its output columns, left to right. Only a text (`text`, the tree's SQL) that holds BY and
// ALL with nothing but blanks and comments between them can hold one; no other tree is walked.
std::vector<py::object> find_orders_by_all(py::handle tree, const std::string& text);
// Before qualification: the ALL of each such clause is no column, so that qualification neither
// takes it for one of a relation nor calls it unresolved. After qualification (`spell_out`), once
// stars are expanded: each becomes the list of the query's output columns, by name, in the order
// and direction ALL gives them, as the library writes an ORDER BY of positions.
void mark_orders_by_all(const std::vector<py::object>& orders);
void spell_out_order_by_all(const std::vector<py::object>& orders);

// --- shapes that qualification reads wrongly or cannot walk (shapes.cpp) ----------------------

struct ShapeNotes {
    std::vector<StarNote> stars;
    // Findings made before qualification: PIVOT and UNPIVOT shapes that cannot be followed.
    py::list findings;
    std::vector<py::object> unfollowed;
    // The UNPIVOTs presented to qualification as PIVOTs, turned back after it.
    std::vector<py::object> unpivots;
    // An UNPIVOT that cannot be followed: the columns of the model are not known, and it gets no
    // lineage at all.
    bool without_links = false;
    // Whether a PIVOT or UNPIVOT reads a CTE.
    bool pivots_a_cte = false;
    // The query of the model's output whose stars may pass on columns that the warehouse names its
    // own way (`note_star_names`), or none.
    py::object star_names = py::none();
};

// Before qualification: raises ParseError when the tree is no query; turns DuckDB's PIVOT
// statements that can be followed into SELECTs (`tree` may become a new root); names the output
// items that the library would name after what they hold as it names unnamed ones, and notes those
// that a star of the output passes on (`note_star_names`); presents each UNPIVOT that can be
// followed as a PIVOT, and takes the names that one that cannot be followed makes for no columns;
// notes every star select item and sets its REPLACE list apart. `text` is the model's SQL as
// written. First of all, the names of named arguments and struct keys are taken for no columns.
ShapeNotes prepare_shapes(py::object& tree, const TreeShapes& shapes, const std::string& dialect,
                          const std::string& text);
// After qualification: each UNPIVOT turned back, each REPLACE list's columns put in place, the
// columns that a star passed on unnamed named as unnamed ones (`name_star_columns`), and the
// findings of the shapes that cannot be followed (those noted before, then each star that could
// not be expanded).
py::list shape_findings(const ShapeNotes& notes, py::handle filtered_schema);

// --- columns that a star passes on unnamed (star_names.cpp) -----------------------------------

// Before qualification: when the model's output (its main query, or the first branch of its set
// operations) selects a star, marks the items of the derived tables and CTEs that the star reads,
// through further stars, which the SQL leaves unnamed and the library names after what they hold;
// answers that query, or none.
py::object note_star_names(py::object tree);
// After qualification: each column of that query that a star passed on from such an item takes the
// library's name for an unnamed column at its position, which the catalog's name then replaces.
void name_star_columns(py::handle query);
// The select query (a derived table's or CTE's, the first branch of its set operations) whose
// columns a column of `select` reads, and its item of that column's name; two nones where the
// SQL does not name the columns by its items or there is no such item.
std::pair<py::object, py::object> item_read(py::handle select, py::handle column);

// --- the working text and its parse (working_text.cpp, reading.cpp) ---------------------------

// Plain text replacement of every relation name by its placeholder, in the map's order. With
// `unquoted`, the relation names are matched without their double quotes (the Snowflake text is
// re-rendered with unquoted table identifiers first, so a quoted relation name would never match).
std::string substitute(std::string text, py::handle find_replace_dict, bool unquoted = false);
// The working text in lower case but for the paths of the files it names, which keep their case:
// the strings in the arguments of a function that reads files, and a string that stands as a
// table. A path is no name of the SQL: lowered, it names another file, and the record would show
// that one.
std::string lower_keeping_paths(const std::string& text, const std::string& dialect);
// The text parsed as the library's `maybe_parse` parses it: its first statement.
py::object parse_sql(const std::string& text, const std::string& dialect);

// --- relation names in place of placeholders (relation_names.cpp) ----------------------------

// A working text with its placeholders turned back into relation names, in one pass (a relation
// name put in is never looked at again): the SQL that a problem record shows.
std::string with_relation_names(const std::string& text, py::handle find_replace_dict,
                                const std::string& dialect);
// The message of an error that ended a model's analysis, as its record shows it: plain text (the
// parser underlines the part of its excerpt at fault with terminal codes, which an editor would
// show as they are) and no placeholder, whole or cut. The parser's and the tokenizer's excerpts of
// the working text are cut anew at the edges of placeholders; an excerpt that cannot be mapped
// back is left out.
// `v_new` is the working text, `v_text` the model's SQL as written.
std::string message_with_relation_names(py::handle error, const std::string& v_new,
                                        const std::string& v_text, py::handle find_replace_dict,
                                        const std::string& dialect);
// The tree rendered with real relation names and without made-up column names: each table whose
// name is a placeholder becomes its relation; where the table was named by its placeholder alone
// (no alias of the model's own), the alias goes and the columns it qualified name the relation in
// full. The tree is changed.
// A part of a query (`within_query`) may read tables that stand outside it: a column qualified by
// a placeholder reads such a table named by its placeholder alone (any other has its own alias).
std::string render_with_relation_names(py::handle tree, py::handle find_replace_dict,
                                       const std::string& dialect, bool within_query = false);

// --- per-model SQL processing (sql_item.cpp) --------------------------------------------------

py::tuple process_sql_item(py::object k, py::object v, py::object dialect,
                           py::object find_replace_dict, py::object schema_replaced,
                           py::object errors, py::object node_lookup_inv, bool full_optimize);

}  // namespace kv::cli::lineage::parse
