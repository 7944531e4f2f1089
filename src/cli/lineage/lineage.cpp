// Column lineage builder. Each model's query is split into sources (its CTEs and the branches of
// its main query); every select item links its output column to the columns it reads, with the
// kind of use. CTE-level columns are then collapsed so that model columns link directly to the
// model columns they come from, carrying every kind met on the way.
#include "cli/lineage/lineage.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/lib/errors.hpp"
#include "cli/lineage/parse.hpp"
#include "cli/utils/graphs.hpp"
#include "py/imports.hpp"
#include "py/processes.hpp"
#include "py/scopes.hpp"

namespace kv::cli::lineage::lineage {

namespace {

constexpr const char* kSeparator = "_____";
const char* const kKeepList[] = {"Select", "Alias", "Column", "Identifier", "DataType"};

std::string without_quotes(std::string text) {
    std::erase(text, '"');
    return text;
}

py::object exp() { return imports::sqlglot_exp(); }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// --- query sources and select-item edges ---------------------------------------------------------

py::list union_helper(py::object ast, py::object name_override) {
    py::object name = name_override.is_none() ? py::object(ast.attr("alias")) : name_override;
    py::object union_cls = exp().attr("Union");
    py::object subquery_cls = exp().attr("Subquery");
    py::object paren_cls = exp().attr("Paren");
    py::list unions;
    for (auto node : ast.attr("find_all")(union_cls))
        if (parse::own_set_operation(node, ast)) unions.append(node);
    py::list result;
    if (unions.size() > 0) {
        for (auto set_op : unions) {
            for (const char* side : {"this", "expression"}) {
                py::object operand = set_op.attr("args").attr("get")(side);
                // A branch in parentheses is a query like any other (generated union macros
                // write every branch so); a parenthesised set operation is split by the walk.
                while (py::isinstance(operand, paren_cls) ||
                       (py::isinstance(operand, subquery_cls) &&
                        py::str(operand.attr("alias")).cast<std::string>().empty()))
                    operand = operand.attr("this");
                if (operand.is_none() || py::isinstance(operand, union_cls)) continue;
                py::tuple pair = py::make_tuple(name, operand);
                bool seen = false;
                for (auto existing : result) {
                    if (py::object(existing[py::int_(0)]).equal(name) &&
                        py::object(existing[py::int_(1)]).equal(operand)) {
                        seen = true;
                        break;
                    }
                }
                if (!seen) result.append(pair);
            }
        }
        return result;
    }
    py::object body = ast.attr("args").attr("get")("this");
    if (!body.is_none() && py::isinstance(body, exp().attr("Select")))
        result.append(py::make_tuple(name, body));
    else
        result.append(py::make_tuple(name, ast));
    return result;
}

py::object lineage_select(py::object expression, py::object sel) {
    if (py::isinstance(expression, exp().attr("Select")))
        return expression.attr("select")(sel, "append"_a = false, "copy"_a = false);
    return expression.attr("args").attr("get")("expression");
}

py::list find_characters_between_equal_and_parenthesis(const std::string& text) {
    return imports::re().attr("findall")(R"((?:^|(?<==))([^\s]*?)(?=\())", text);
}

namespace {

bool kept_word(std::string_view word) {
    for (const char* keep : kKeepList)
        if (word == keep) return true;
    return false;
}

// "as_is" when every class named in the item's debug form is one that passes a column through.
std::string kind_by_debug_form(py::handle item) {
    std::string text = py::repr(item);
    for (auto word : find_characters_between_equal_and_parenthesis(text))
        if (!kept_word(std::string(py::str(word)))) return "transform";
    return "as_is";
}

enum class Walk { as_is, transform, unsure };

bool text_has_parenthesis(PyObject* value) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value));
    if (!text) throw py::error_already_set();
    return std::string(py::str(text)).find('(') != std::string::npos;
}

// The words of the debug form without writing it: it names the root's class, then the class of
// every argument that is a node (written "name=Class("), while the nodes in a list argument start
// on a line of their own and are not words themselves. Only a plain value holding "(" (or a node
// carrying comments or a type) can add words of another shape: then the debug form decides.
struct KindClasses {
    PyObject* expression;
    PyObject* data_type;
};

Walk kind_walk(PyObject* node, bool named, const KindClasses& cls) {
    if (named && !kept_word(Py_TYPE(node)->tp_name)) return Walk::transform;
    py::handle handle(node);
    py::object comments = handle.attr("comments");
    if (!comments.is_none() && py::len(comments) > 0) return Walk::unsure;
    if (!handle.attr("type").is_none() && PyObject_IsInstance(node, cls.data_type) != 1)
        return Walk::unsure;
    PyObject* expression_cls = cls.expression;
    py::object args = handle.attr("args");
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    Walk result = Walk::as_is;
    while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
        if (value == Py_None) continue;
        Walk part = Walk::as_is;
        if (PyList_Check(value)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value) && part == Walk::as_is; ++i) {
                PyObject* child = PyList_GET_ITEM(value, i);
                if (PyObject_IsInstance(child, expression_cls) == 1)
                    part = kind_walk(child, false, cls);
                else if (text_has_parenthesis(child))
                    part = Walk::unsure;
            }
        } else if (PyObject_IsInstance(value, expression_cls) == 1) {
            part = kind_walk(value, true, cls);
        } else if (text_has_parenthesis(value)) {
            part = Walk::unsure;
        }
        if (part == Walk::unsure) return Walk::unsure;
        if (part == Walk::transform) result = Walk::transform;
    }
    return result;
}

std::string select_item_kind(py::handle item) {
    py::object expression_cls = exp().attr("Expression");
    py::object data_type_cls = exp().attr("DataType");
    Walk walk = kind_walk(item.ptr(), true, {expression_cls.ptr(), data_type_cls.ptr()});
    if (walk == Walk::unsure) return kind_by_debug_form(item);
    return walk == Walk::transform ? "transform" : "as_is";
}

}  // namespace

namespace {

// One edge of a model's column graph from the node named `from`; an edge already there gains the
// kinds, and a node never links to itself.
void add_edge(py::object g, const std::string& from, py::object to_, py::object ntype) {
    py::str from_name(from);
    if (g.attr("has_edge")(from_name, to_).cast<bool>()) {
        py::object data = g.attr("edges")[py::make_tuple(from_name, to_)];
        py::list merged = py::list(py::set(data[py::str("ntype")]).attr("union")(ntype));
        data[py::str("ntype")] = merged;
        return;
    }
    if (from == str_of(to_)) return;
    g.attr("add_edge")(from_name, to_, "ntype"_a = ntype);
}

}  // namespace

void add_sel_edge(py::object g, py::object tbl_name, py::object sel, py::object to_,
                  py::object ntype) {
    add_edge(g, without_quotes(str_of(tbl_name) + "." + str_of(sel.attr("alias_or_name"))), to_,
             ntype);
}

namespace {

bool wants(py::handle filters, const char* word) {
    return py::len(filters) == 0 || filters.contains(word);
}

py::list kinds(const char* kind) {
    py::list out;
    out.append(kind);
    return out;
}

// How a model's column references are written as node names: rendered in the project's dialect
// without comments, or (`dialect` empty) in the library's default dialect as it renders them,
// comments included; then every double quote removed.
struct ColumnStyle {
    std::string dialect;
    // The dialect quotes identifiers with double quotes, which the removal takes away together
    // with the doubling of those inside a name.
    bool double_quotes;
    PyObject* identifier_type;
};

ColumnStyle column_style(const std::string& dialect) {
    py::object dialect_object =
        imports::module("sqlglot.dialects.dialect")
            .attr("Dialect")
            .attr("get_or_raise")(dialect.empty() ? py::none() : py::object(py::str(dialect)));
    bool double_quotes = str_of(dialect_object.attr("IDENTIFIER_START")) == "\"" &&
                         str_of(dialect_object.attr("IDENTIFIER_END")) == "\"";
    return {dialect, double_quotes, exp().attr("Identifier").ptr()};
}

bool has_comments(PyObject* node) {
    py::object comments = py::reinterpret_borrow<py::object>(node).attr("comments");
    return !comments.is_none() && py::len(comments) > 0;
}

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

bool plain_end(unsigned char c) { return c < 0x80 && !std::isspace(c) && !std::iscntrl(c); }

// The text that rendering gives, from the reference's own parts where that is sure to be the
// same: every part plain text or a plain identifier, no join mark, no comment to render, a
// dialect that quotes with double quotes, and no blank or non-ASCII character at either end
// (rendering strips blanks there). Otherwise no value, and rendering decides.
std::optional<std::string> text_from_parts(py::handle column, const ColumnStyle& style) {
    if (!style.double_quotes) return std::nullopt;
    bool with_comments = style.dialect.empty();
    if (with_comments && has_comments(column.ptr())) return std::nullopt;
    py::object args = column.attr("args");
    if (!PyDict_Check(args.ptr())) return std::nullopt;
    PyObject* mark = PyDict_GetItemString(args.ptr(), "join_mark");
    if (mark && truth(mark)) return std::nullopt;
    std::string text;
    bool first = true;
    for (const char* key : {"catalog", "db", "table", "this"}) {
        PyObject* part = PyDict_GetItemString(args.ptr(), key);
        if (!part) continue;
        if (!truth(part)) continue;
        PyObject* name = part;
        if (Py_TYPE(part) == reinterpret_cast<PyTypeObject*>(style.identifier_type)) {
            if (with_comments && has_comments(part)) return std::nullopt;
            py::object part_args = py::reinterpret_borrow<py::object>(part).attr("args");
            name = PyDict_GetItemString(part_args.ptr(), "this");
            if (!name) return std::nullopt;
        }
        if (!PyUnicode_Check(name)) return std::nullopt;
        if (!first) text += '.';
        text += utf8_of(name);
        first = false;
    }
    if (text.empty() || !plain_end(static_cast<unsigned char>(text.front())) ||
        !plain_end(static_cast<unsigned char>(text.back())))
        return std::nullopt;
    return without_quotes(std::move(text));
}

// A column reference's node-name text in the given style (quotes removed).
std::string column_text(py::handle column, const ColumnStyle& style) {
    if (auto text = text_from_parts(column, style)) return *text;
    py::object rendered = style.dialect.empty() ? column.attr("sql")()
                                                : column.attr("sql")("dialect"_a = style.dialect,
                                                                     "comments"_a = false);
    return without_quotes(py::str(rendered));
}

// A list unnested as a table (`unnest([e.a, e.b]) AS piece(p)`) is a source of its own: each
// column it names reads every column of the unnested expressions, so that a select item reading
// piece.p reaches e.a and e.b through it, as through a CTE column.
void add_unnest_edges(py::object g, py::handle unnest, const ColumnStyle& style) {
    py::object parent = unnest.attr("parent");
    if (!py::isinstance(parent, exp().attr("From")) && !py::isinstance(parent, exp().attr("Join")))
        return;
    py::object alias = unnest.attr("args").attr("get")("alias");
    if (alias.is_none() || str_of(alias.attr("name")).empty()) return;
    py::object column_cls = exp().attr("Column");
    py::list read;
    for (auto expression : unnest.attr("expressions"))
        for (auto column : expression.attr("find_all")(column_cls))
            read.append(py::str(column_text(column, style)));
    if (read.size() == 0) return;
    py::object table = alias.attr("args").attr("get")("this");
    for (auto name : alias.attr("columns")) {
        py::object output =
            column_cls("this"_a = name.attr("copy")(), "table"_a = table.attr("copy")());
        std::string from = column_text(output, style);
        for (auto text : read)
            add_edge(g, from, py::reinterpret_borrow<py::object>(text), kinds("transform"));
    }
}

// The clauses of one scope that give edges besides the select items, in the order of the scope's
// walk within each class: found in one walk over all of them.
enum Clause { kWhere, kHaving, kQualify, kGroup, kJoin, kWindow, kUnnest, kLateral, kClauses };
constexpr const char* kClauseClasses[kClauses] = {"Where", "Having", "Qualify", "Group",
                                                  "Join",  "Window", "Unnest",  "Lateral"};

std::array<std::vector<py::object>, kClauses> clauses_of(py::handle scope, py::handle filters) {
    bool wanted[kClauses] = {wants(filters, "filter"),    wants(filters, "filter"),
                             wants(filters, "filter"),    wants(filters, "group_by"),
                             wants(filters, "join_key"),  true,
                             wants(filters, "transform"), true};
    py::object classes[kClauses];
    py::list searched;
    for (int i = 0; i < kClauses; ++i) {
        classes[i] = exp().attr(kClauseClasses[i]);
        if (wanted[i]) searched.append(classes[i]);
    }
    std::array<std::vector<py::object>, kClauses> found;
    for (auto node : scope.attr("find_all")(*searched)) {
        for (int i = 0; i < kClauses; ++i) {
            if (wanted[i] && py::isinstance(node, classes[i])) {
                found[static_cast<std::size_t>(i)].push_back(
                    py::reinterpret_borrow<py::object>(node));
                break;
            }
        }
    }
    return found;
}

// The column texts of a model: clause columns as the library's default dialect renders them,
// select items and windows in the project's dialect.
struct ColumnStyles {
    ColumnStyle plain;
    ColumnStyle style;
};

// The edges of one source (name k) whose root scope and clauses are given.
void add_scope_edges(py::object g, py::object k, py::object scope,
                     const std::array<std::vector<py::object>, kClauses>& clauses,
                     py::object filters, const ColumnStyles& styles) {
    py::object column_cls = exp().attr("Column");
    const ColumnStyle& plain = styles.plain;
    const ColumnStyle& style = styles.style;

    // WHERE, GROUP BY, HAVING, QUALIFY and join conditions, in that order.
    std::vector<std::pair<std::string, const char*>> non_select;
    auto collect = [&](Clause clause, const char* kind) {
        for (const auto& node : clauses[clause]) {
            py::object searched = node;
            if (clause == kJoin) {
                searched = node.attr("args").attr("get")("on");
                if (searched.is_none()) continue;
            }
            for (auto column : searched.attr("find_all")(column_cls))
                non_select.emplace_back(column_text(column, plain), kind);
        }
    };
    collect(kWhere, "filter");
    collect(kGroup, "group_by");
    collect(kHaving, "having");
    collect(kQualify, "qualify");
    collect(kJoin, "join_key");

    py::dict named_windows;
    for (const auto& window : clauses[kWindow]) {
        std::string name = py::str(window.attr("name"));
        if (name.empty()) continue;
        py::list columns;
        for (auto column : window.attr("find_all")(column_cls))
            columns.append(column_text(column, style));
        named_windows[py::str(name)] = columns;
    }

    for (const auto& unnest : clauses[kUnnest]) add_unnest_edges(g, unnest, style);

    py::object expression = scope.attr("expression");
    py::object projections = expression.attr("args").attr("get")("expressions");
    if (projections.is_none() || !py::isinstance<py::list>(projections)) return;
    // The walk keeps the list as it stood: isolating an item installs a new list.
    py::list items = py::reinterpret_borrow<py::list>(projections);
    for (auto sel_handle : items) {
        py::object sel = py::reinterpret_borrow<py::object>(sel_handle);
        py::object isolated_query = lineage_select(expression, sel);
        if (isolated_query.is_none()) continue;
        py::object isolated_list = isolated_query.attr("args").attr("get")("expressions");
        if (isolated_list.is_none() || !py::isinstance<py::list>(isolated_list) ||
            py::len(isolated_list) == 0)
            continue;
        py::object item = isolated_list[py::int_(0)];
        std::string kind = select_item_kind(item);
        if (wants(filters, kind.c_str())) {
            for (auto column : item.attr("find_all")(column_cls))
                add_sel_edge(g, k, sel, py::str(column_text(column, style)), kinds(kind.c_str()));
        }
        if (wants(filters, "transform")) {
            for (auto window : item.attr("find_all")(exp().attr("Window"))) {
                py::object alias = window.attr("alias");
                if (str_of(alias).empty() || !named_windows.contains(alias)) continue;
                for (auto text : named_windows[alias])
                    add_sel_edge(g, k, sel, py::reinterpret_borrow<py::object>(text),
                                 kinds("transform"));
            }
        }
        for (const auto& [text, kind_name] : non_select)
            add_sel_edge(g, k, sel, py::str(text), kinds(kind_name));
    }
}

// A lateral's alias and what it holds (a subquery or a table function such as FLATTEN), or no
// value for one without a name.
std::optional<std::pair<py::object, py::object>> lateral_of(py::handle lateral) {
    py::object alias = lateral.attr("alias");
    if (str_of(alias).empty()) return std::nullopt;
    return std::make_pair(alias, py::object(lateral.attr("this")));
}

// The kind of a use of a lateral subquery's column, from the kind with which the enclosing query
// uses it (`outer`) and the kind with which the lateral's column uses a column it reads (`inner`):
// as if the lateral's expression stood in the enclosing query. A pass-through takes the other's
// kind, a computation stays one, and a clause use (a filter, a join key) is that clause's.
std::string composed_kind(const std::string& outer, const std::string& inner) {
    bool outer_item = outer == "as_is" || outer == "transform";
    if (!outer_item) return outer;
    if (inner == "as_is") return outer;
    return inner;
}

// Each edge from a column of `own` to a column of the lateral subquery named `alias` is replaced
// by edges to the columns that the lateral's column reads (the lateral's graph `inner`), with the
// kinds composed; the lateral's columns then go.
void inline_lateral(py::object own, py::object inner, const std::string& alias) {
    std::string prefix = without_quotes(alias) + ".";
    py::list read;
    for (auto node : own.attr("nodes"))
        if (str_of(node).starts_with(prefix)) read.append(node);
    for (auto column : read) {
        if (!inner.attr("has_node")(column).cast<bool>()) continue;
        for (auto in_edge : py::list(own.attr("in_edges")(column, "data"_a = true))) {
            py::object from = in_edge[py::int_(0)];
            py::list outer_kinds(in_edge[py::int_(2)][py::str("ntype")]);
            for (auto out_edge : inner.attr("out_edges")(column, "data"_a = true)) {
                py::set composed;
                for (auto outer : outer_kinds)
                    for (auto kind : out_edge[py::int_(2)][py::str("ntype")])
                        composed.add(py::str(composed_kind(str_of(outer), str_of(kind))));
                add_edge(own, str_of(from), out_edge[py::int_(1)],
                         imports::builtins().attr("sorted")(composed));
            }
        }
    }
    own.attr("remove_nodes_from")(read);
}

// The lineage filter word that enables an edge kind.
std::string filter_word(const std::string& kind) {
    return kind == "having" || kind == "qualify" ? "filter" : kind;
}

void add_source_edges(py::object g, py::object k, py::object query, py::object filters,
                      const ColumnStyles& styles);

// The edges of a source that reads lateral subqueries. Its own edges and each lateral's are made
// with every kind, each lateral's columns are replaced by what they read, then the filters apply:
// a lateral's column is read as if its expression stood in the source.
void add_edges_through_laterals(py::object g, py::object k, py::object scope,
                                const std::vector<std::pair<py::object, py::object>>& laterals,
                                py::object filters, const ColumnStyles& styles) {
    py::object nx = imports::networkx();
    py::list every_kind;
    py::object own = nx.attr("DiGraph")();
    add_scope_edges(own, k, scope, clauses_of(scope, every_kind), every_kind, styles);
    // Last first: a lateral subquery may read the ones before it, never those after it.
    for (auto it = laterals.rbegin(); it != laterals.rend(); ++it) {
        const auto& [alias, body] = *it;
        std::string name = str_of(alias);
        py::object inner = nx.attr("DiGraph")();
        if (py::isinstance(body, exp().attr("Subquery"))) {
            for (auto pair : union_helper(body, alias))
                add_source_edges(inner, alias, pair[py::int_(1)], every_kind, styles);
        } else {
            // A table function's columns are computed from every column of its arguments.
            std::string prefix = without_quotes(name) + ".";
            py::list reads;
            for (auto column : body.attr("find_all")(exp().attr("Column")))
                reads.append(py::str(column_text(column, styles.style)));
            for (auto node : own.attr("nodes"))
                if (str_of(node).starts_with(prefix))
                    for (auto text : reads)
                        add_edge(inner, str_of(node), py::reinterpret_borrow<py::object>(text),
                                 kinds("transform"));
        }
        inline_lateral(own, inner, name);
    }
    for (auto edge : own.attr("edges")("data"_a = true)) {
        py::list kept;
        for (auto kind : edge[py::int_(2)][py::str("ntype")])
            if (wants(filters, filter_word(str_of(kind)).c_str())) kept.append(kind);
        if (py::len(kept) > 0) add_edge(g, str_of(edge[py::int_(0)]), edge[py::int_(1)], kept);
    }
}

// The edges of one source: its select items, clauses, named windows and unnested lists, and the
// lateral subqueries it reads.
void add_source_edges(py::object g, py::object k, py::object query, py::object filters,
                      const ColumnStyles& styles) {
    // Only the root scope is used, and for a select query or a set operation it is the scope of
    // the query itself: building the scopes of everything nested in it is wasted work.
    py::object scope =
        py::isinstance(query, exp().attr("Select")) || py::isinstance(query, exp().attr("Union"))
            ? imports::sqlglot_scope().attr("Scope")(query)
            : imports::sqlglot_scope().attr("build_scope")(query);
    if (scope.is_none()) return;
    auto clauses = clauses_of(scope, filters);
    std::vector<std::pair<py::object, py::object>> laterals;
    for (const auto& lateral : clauses[kLateral])
        if (auto found = lateral_of(lateral)) laterals.push_back(*found);
    if (!laterals.empty()) {
        add_edges_through_laterals(g, k, scope, laterals, filters, styles);
        return;
    }
    add_scope_edges(g, k, scope, clauses, filters, styles);
}

// The column graph of one model's sources.
void build_model_graph(py::object g, py::list sources, py::object filters,
                       const std::string& dialect) {
    ColumnStyles styles{column_style(""), column_style(dialect)};
    for (auto source : sources)
        add_source_edges(g, source[py::int_(0)], source[py::int_(1)], filters, styles);
}

}  // namespace

namespace {

// The tables that a source query reads in its own FROM and JOIN clauses.
py::set own_tables(py::handle query, py::handle table_cls) {
    py::set out;
    if (!py::isinstance(query, imports::sqlglot_exp().attr("Select"))) return out;
    py::object args = query.attr("args");
    py::object from = args.attr("get")("from");
    if (!from.is_none()) {
        py::object table = from.attr("this");
        if (py::isinstance(table, table_cls)) out.add(table);
    }
    py::object joins = args.attr("get")("joins");
    if (!joins.is_none())
        for (auto join : joins) {
            py::object table = join.attr("this");
            if (py::isinstance(table, table_cls)) out.add(table);
        }
    return out;
}

// The text of one cycle of `subgraph`, the same bytes for the same graph: the search walks nodes
// and edges in name order (a graph view may walk them in the order of a set, which differs from
// run to run), and the list starts from the cycle's smallest edge.
std::string cycle_text(py::object subgraph) {
    py::object nx = imports::networkx();
    py::object builtins = imports::builtins();
    py::object ordered = nx.attr("DiGraph")();
    ordered.attr("add_nodes_from")(builtins.attr("sorted")(subgraph.attr("nodes")));
    ordered.attr("add_edges_from")(builtins.attr("sorted")(subgraph.attr("edges")()));
    py::list edges(nx.attr("find_cycle")(ordered));
    py::object first = edges.attr("index")(builtins.attr("min")(edges));
    py::list text = edges[py::slice(first, py::none(), py::none())];
    text.attr("extend")(edges[py::slice(py::none(), first, py::none())]);
    return py::str(text);
}

// Steps a to d for one model's tree: its column graph with CTE-level columns collapsed, as
// (nodes, edges with their kinds), or no value when its CTE-level columns form a cycle; `cycle`
// then holds the text of the cycle found.
py::object model_column_graph(py::object model, py::object model_ast, py::handle analysed,
                              py::object filters, const std::string& dialect, std::string& cycle) {
    py::object nx = imports::networkx();
    py::object cte_cls = exp().attr("CTE");
    py::object with_cls = exp().attr("With");
    py::object table_cls = exp().attr("Table");
    py::object column_cls = exp().attr("Column");

    // a. Sources: each CTE, then the main query without its WITH clause.
    py::list sources;
    for (auto cte : model_ast.attr("find_all")(cte_cls)) {
        for (auto pair : union_helper(py::reinterpret_borrow<py::object>(cte), py::none()))
            sources.append(pair);
        cte.attr("pop")();
    }
    py::list withs(model_ast.attr("find_all")(with_cls));
    for (auto with : withs) with.attr("pop")();
    for (auto pair : union_helper(model_ast, model)) sources.append(pair);

    // b. Column qualifiers that name a table by its alias name it by its table name. An alias of
    // a table in the query's own FROM or JOIN names that table, as in SQL, whatever earlier
    // source has the same name (the optimiser lifts each derived table into a CTE of its own
    // and keeps the alias: `FROM ranked_2 AS ranked`).
    for (std::size_t i = 0; i < sources.size(); ++i) {
        py::object name = sources[i][py::int_(0)];
        py::object query = sources[i][py::int_(1)];
        py::set previous;
        for (std::size_t j = 0; i >= 2 && j + 1 < i; ++j) {
            py::object earlier = sources[j][py::int_(0)];
            if (!earlier.equal(name)) previous.add(earlier);
        }
        py::set own = own_tables(query, table_cls);
        py::list tables(query.attr("find_all")(table_cls));
        py::list columns(query.attr("find_all")(column_cls));
        for (auto table : tables) {
            py::str alias(table.attr("alias"));
            py::str table_name(table.attr("name"));
            bool in_own_clause = own.contains(table);
            for (auto column : columns) {
                py::str qualifier(column.attr("table"));
                if (analysed.contains(qualifier)) continue;
                if ((in_own_clause || !previous.contains(qualifier)) && qualifier.equal(alias))
                    column.attr("set")("table", table_name);
            }
            std::string alias_text = alias;
            if (!alias_text.empty() && alias_text != std::string(table_name))
                table.attr("set")("alias", table_name);
        }
    }

    // c. The model's column graph.
    py::object g = nx.attr("DiGraph")();
    build_model_graph(g, sources, filters, dialect);

    // d. Collapse CTE-level columns.
    py::list unqualified;
    for (auto node : g.attr("nodes"))
        if (!contains(str_of(node), ".")) unqualified.append(node);
    g.attr("remove_nodes_from")(unqualified);
    py::list cte_level;
    for (auto node : g.attr("nodes"))
        if (!contains(str_of(node), kSeparator)) cte_level.append(node);
    py::object subgraph = g.attr("subgraph")(cte_level);
    py::list order;
    try {
        order = py::list(nx.attr("lexicographical_topological_sort")(subgraph));
    } catch (py::error_already_set& e) {
        if (!e.matches(nx.attr("NetworkXUnfeasible"))) throw;
        cycle = cycle_text(subgraph);
        return py::none();
    }
    for (auto node : order)
        g = utils::graphs::remove_node_and_reconnect(g, py::reinterpret_borrow<py::object>(node),
                                                     true);
    return py::make_tuple(py::list(g.attr("nodes")), py::list(g.attr("edges")("data"_a = true)));
}

// The read-only inputs that every model's analysis shares, in this order: the placeholder map,
// the schema by placeholder, the node lookup by relation, the dialect, the analysed models'
// placeholders and the lineage filters.
enum SharedPart { kFindReplace, kSchema, kLookupInv, kDialect, kAnalysed, kFilters };

}  // namespace

// One model, from its compiled SQL to its collapsed column graph: (the model's placeholder or no
// value, its problem records, its graph as (nodes, edges) or no value, its cycle record or no
// value). Runs in the calling process or in a worker, which receives `shared` once.
py::tuple analyse_model(py::tuple shared, py::object k, py::object sql) {
    // Walking the model's scopes may warn too, with placeholder names (see the analysis).
    scopes::LoggerMuted quiet("sqlglot");
    py::object dialect = shared[kDialect];
    std::string d = py::str(dialect);
    py::list records;
    parse::ModelAnalysis analysed =
        parse::analyse_sql(k, sql, dialect, shared[kFindReplace], shared[kSchema], records,
                           shared[kLookupInv], true, parse::Rendering::none);
    if (analysed.tree.is_none()) return py::make_tuple(py::none(), records, py::none(), py::none());
    std::string cycle;
    py::object graph = model_column_graph(analysed.key, analysed.tree, shared[kAnalysed],
                                          shared[kFilters], d, cycle);
    analysed.tree = py::none();
    if (!graph.is_none()) return py::make_tuple(analysed.key, records, graph, py::none());

    // e. The record carries the model's optimised SQL, rendered only now that it is needed.
    py::list scratch;
    parse::ModelAnalysis again =
        parse::analyse_sql(k, sql, dialect, shared[kFindReplace], shared[kSchema], scratch,
                           shared[kLookupInv], true, parse::Rendering::relation_names);
    py::object node_id = shared[kLookupInv].attr("get")(k, analysed.key);
    py::object record = lib::errors::make_error(node_id, "CYCLE_ERROR",
                                                py::str("Cycle detected: " + cycle), dialect);
    record.attr("attach_context")(again.text, py::list(), false);
    return py::make_tuple(analysed.key, records, py::none(), record);
}

namespace {

constexpr std::size_t kWorkersFrom = 50;

// Worker processes for a selection of `models`: one per core from kWorkersFrom models on, or the
// count that KESTROVAN_LINEAGE_WORKERS asks for; never inside a worker process (a daemonic one
// cannot start children).
std::size_t worker_count(std::size_t models) {
    if (models < 2 || processes::inside_worker_process()) return 1;
    py::object setting = imports::os().attr("environ").attr("get")("KESTROVAN_LINEAGE_WORKERS");
    long long count = 0;
    if (!setting.is_none() && !std::string(py::str(setting)).empty()) {
        count = py::int_(setting).cast<long long>();
    } else if (models < kWorkersFrom) {
        return 1;
    } else {
        py::object os = imports::os();
        count = py::hasattr(os, "sched_getaffinity")
                    ? static_cast<long long>(py::len(os.attr("sched_getaffinity")(0)))
                    : os.attr("cpu_count")().cast<long long>();
    }
    if (count < 1) count = 1;
    return std::min<std::size_t>(static_cast<std::size_t>(count), models);
}

py::list analyse_models(py::tuple shared, py::list tasks) {
    std::size_t workers = worker_count(tasks.size());
    if (workers <= 1) {
        py::list results;
        for (auto task : tasks)
            results.append(analyse_model(shared, task[py::int_(0)], task[py::int_(1)]));
        return results;
    }
    processes::PoolSpec spec;
    spec.workers = static_cast<long long>(workers);
    spec.shared = shared;
    spec.preload = {"kestrovan", "sqlglot.optimizer", "networkx"};
    return processes::map_in_pool(
        spec, imports::module("kestrovan.cli.lineage.lineage").attr("_analyse_model"), tasks);
}

}  // namespace

py::tuple get_lineage(py::object proj, py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth, py::object lineage_filters,
                      bool recompile_if_necessary) {
    py::object nx = imports::networkx();
    parse::PolyparseFront front = parse::polyparse_front(proj, node_ids, predecessor_depth,
                                                         successor_depth, recompile_if_necessary);
    py::dict& find_replace_dict = front.find_replace_dict;
    py::dict& node_lookup = front.node_lookup;
    py::object table_dag_with_parents = front.table_dag_with_parents;
    py::list errors = front.errors;
    // The requested ids that the selection left out come first: they were met first.
    py::list dropped = parse::dropped_id_records(node_ids, proj.attr("model_graph"), front.dialect);
    for (std::size_t i = 0; i < dropped.size(); ++i) errors.attr("insert")(i, dropped[i]);
    if (lineage_filters.is_none()) lineage_filters = py::list();

    // Models by placeholder.
    py::dict model_names;
    for (auto id : front.table_dag.attr("nodes")) {
        py::object relation = node_lookup.attr("get")(id, id);
        model_names[id] = find_replace_dict.attr("get")(relation, id);
    }
    py::object models_graph =
        nx.attr("relabel_nodes")(front.table_dag, model_names, "copy"_a = true);
    py::set analysed(models_graph.attr("nodes"));

    // Each model on its own (its tree is dropped as soon as its graph is made), in the
    // analysis's order, so that the problem records come in that order.
    py::list tasks;
    for (auto item : front.compiled_sql.attr("items")()) {
        py::object sql = item[py::int_(1)];
        if (sql.is_none() || str_of(sql).empty()) continue;
        tasks.append(py::make_tuple(item[py::int_(0)], sql));
    }
    py::tuple shared =
        py::make_tuple(find_replace_dict, front.schema_replaced, front.node_lookup_inv,
                       front.dialect, analysed, lineage_filters);
    py::list results = analyse_models(shared, tasks);
    py::dict by_model;
    for (auto result : results) {
        for (auto record : result[py::int_(1)]) errors.append(record);
        if (!py::object(result[py::int_(0)]).is_none()) by_model[result[py::int_(0)]] = result;
    }

    // The models' graphs are joined dependants first (ties by name), so the answer is the same
    // whether the models ran here or in workers.
    py::object col_graph = nx.attr("DiGraph")();
    for (auto model : nx.attr("lexicographical_topological_sort")(models_graph)) {
        if (!by_model.contains(model)) continue;
        py::object result = by_model[model];
        py::object graph = result[py::int_(2)];
        if (graph.is_none()) {
            errors.append(result[py::int_(3)]);
            continue;
        }
        // In place (as compose: the later graph's kinds win for an edge both hold).
        col_graph.attr("update")("nodes"_a = graph[py::int_(0)], "edges"_a = graph[py::int_(1)]);
    }

    // 6. Columns that only the catalog knows, for every context node.
    py::set eligible;
    for (auto id : table_dag_with_parents.attr("nodes")) {
        if (!node_lookup.contains(id)) continue;
        py::object placeholder = find_replace_dict.attr("get")(node_lookup[id]);
        if (!placeholder.is_none()) eligible.add(placeholder);
    }
    for (auto item : front.schema_replaced.attr("items")()) {
        py::object placeholder = item[py::int_(0)];
        if (!eligible.contains(placeholder)) continue;
        for (auto column : item[py::int_(1)]) {
            std::string column_name = py::str(column);
            if (contains(column_name, ".")) continue;
            py::str node(str_of(placeholder) + "." + column_name);
            if (!col_graph.attr("has_node")(node).cast<bool>()) col_graph.attr("add_node")(node);
        }
    }

    // 7. Names back to unique ids. A relation that only a source outside the context has (a
    // source read through an ephemeral model) is named by that source: no placeholder is left.
    py::dict find_replace_inv;
    for (auto item : find_replace_dict.attr("items")())
        find_replace_inv[item[py::int_(1)]] = item[py::int_(0)];
    py::dict lookup_node_inv;
    py::dict outside_sources;
    for (auto item : node_lookup.attr("items")()) {
        py::object id = item[py::int_(0)];
        if (table_dag_with_parents.attr("has_node")(id).cast<bool>() ||
            !str_of(id).starts_with("source."))
            lookup_node_inv[item[py::int_(1)]] = id;
        else
            outside_sources[item[py::int_(1)]] = id;
    }
    for (auto item : outside_sources.attr("items")())
        if (!lookup_node_inv.contains(item[py::int_(0)]))
            lookup_node_inv[item[py::int_(0)]] = item[py::int_(1)];
    py::list names(col_graph.attr("nodes"));
    py::list new_names = parse::revert_names(names, find_replace_inv, lookup_node_inv, true);
    // The renamed graph, reversed, in one pass: the nodes in order, then each edge turned round
    // between the new names. Nodes whose new names are equal become one, and of two edges that
    // then join the same pair the one met later gives the kinds, as a relabelled copy would.
    py::dict mapping;
    for (std::size_t i = 0; i < names.size(); ++i) mapping[names[i]] = new_names[i];
    py::object output = nx.attr("DiGraph")();
    output.attr("add_nodes_from")(new_names);
    py::list reversed_edges;
    for (auto edge : col_graph.attr("edges")("data"_a = true))
        reversed_edges.append(py::make_tuple(mapping[edge[py::int_(1)]], mapping[edge[py::int_(0)]],
                                             edge[py::int_(2)]));
    output.attr("add_edges_from")(reversed_edges);

    return py::make_tuple(parse::node_link_in_order(output),
                          parse::node_link_in_order(table_dag_with_parents.attr("reverse")()),
                          errors, front.paths);
}

void register_lineage(py::module_& m) {
    m.def("union_helper", &union_helper, "ast"_a, "name_override"_a = py::none());
    m.def("lineage_select", &lineage_select, "expression"_a, "sel"_a);
    m.def("find_characters_between_equal_and_parenthesis",
          &find_characters_between_equal_and_parenthesis, "text"_a);
    m.def("add_sel_edge", &add_sel_edge, "g"_a, "tbl_name"_a, "sel"_a, "to_"_a, "ntype"_a);
    m.def("_select_item_kind", [](py::object item) { return select_item_kind(item); }, "item"_a);
    m.def(
        "_column_text",
        [](py::object column, const std::string& dialect) {
            return column_text(column, column_style(dialect));
        },
        "column"_a, "dialect"_a = "");
    m.def("_analyse_model", &analyse_model, "shared"_a, "k"_a, "sql"_a);
    m.def("get_lineage", &get_lineage, "proj"_a, "node_ids"_a = py::none(),
          "predecessor_depth"_a = 0, "successor_depth"_a = 1, "lineage_filters"_a = py::list(),
          "recompile_if_necessary"_a = true);
}

}  // namespace kv::cli::lineage::lineage
