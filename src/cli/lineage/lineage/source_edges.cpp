// The edges of one source of a model: its select items with the columns they read, the columns of
// its clauses, named windows and unnested lists, and the lateral subqueries and pivots it reads.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

// A list unnested as a table (`unnest([e.a, e.b]) AS piece(p)`) is a source of its own: each
// column it names reads every column of the unnested expressions, so that a select item reading
// piece.p reaches e.a and e.b through it, as through a CTE column. Several lists unnested side by
// side (`unnest(e.a, e.b) AS u(x, y)`) give one column each, in order.
void add_unnest_edges(py::object g, py::handle unnest, const ColumnStyle& style) {
    py::object parent = unnest.attr("parent");
    if (!py::isinstance(parent, exp().attr("From")) && !py::isinstance(parent, exp().attr("Join")))
        return;
    py::object alias = unnest.attr("args").attr("get")("alias");
    if (alias.is_none() || str_of(alias.attr("name")).empty()) return;
    py::object column_cls = exp().attr("Column");
    py::list lists(unnest.attr("expressions"));
    py::list names(alias.attr("columns"));
    if (lists.size() == 0) return;
    bool side_by_side = lists.size() > 1 && lists.size() == names.size();
    std::vector<py::list> reads;
    for (auto expression : lists) {
        if (reads.empty() || side_by_side) reads.emplace_back();
        for (auto column : expression.attr("find_all")(column_cls))
            reads.back().append(py::str(column_text(column, style)));
    }
    py::object table = alias.attr("args").attr("get")("this");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const py::list& read = reads[side_by_side ? i : 0];
        if (read.size() == 0) continue;
        py::object output =
            column_cls("this"_a = names[i].attr("copy")(), "table"_a = table.attr("copy")());
        std::string from = column_text(output, style);
        for (auto text : read)
            add_edge(g, from, py::reinterpret_borrow<py::object>(text), kinds("transform"));
    }
}

// The columns of each named window of the WINDOW clause (`windows`) in the given style, with those
// of the window it builds on (`w2 AS (w1 ORDER BY x)`), by name; a later definition of a name
// replaces an earlier one.
py::dict named_window_columns(const std::vector<py::object>& windows, const ColumnStyle& style) {
    py::object column_cls = exp().attr("Column");
    py::dict own;
    py::dict base;
    for (const auto& window : windows) {
        py::str name(window.attr("name"));
        if (std::string(name).empty()) continue;
        py::list columns;
        for (auto column : window.attr("find_all")(column_cls))
            columns.append(column_text(column, style));
        own[name] = columns;
        base[name] = window.attr("alias");
    }
    py::dict out;
    for (auto item : own) {
        py::list columns(py::reinterpret_borrow<py::object>(item.second));
        // A chain of windows each building on the one before; a name met twice ends it.
        py::set seen;
        seen.add(item.first);
        for (py::object on = base[item.first]; own.contains(on) && !seen.contains(on);
             on = base[on]) {
            seen.add(on);
            for (auto column : own[on]) columns.append(column);
        }
        out[item.first] = columns;
    }
    return out;
}

// The columns of the named windows that the windows of `clauses` refer to (`OVER w`,
// `OVER (w ORDER BY x)`), in the given style.
std::vector<std::string> named_window_reads(const std::vector<py::object>& clauses,
                                            const std::vector<py::object>& windows,
                                            const ColumnStyle& style) {
    std::vector<std::string> out;
    if (clauses.empty() || windows.empty()) return out;
    py::dict named = named_window_columns(windows, style);
    for (const auto& clause : clauses)
        for (auto window : clause.attr("find_all")(exp().attr("Window"))) {
            py::object name = window.attr("alias");
            if (str_of(name).empty() || !named.contains(name)) continue;
            for (auto text : named[name]) out.push_back(str_of(text));
        }
    return out;
}

// The clauses of one scope that give edges besides the select items, in the order of the scope's
// walk within each class: found in one walk over all of them.
enum Clause {
    kWhere,
    kHaving,
    kQualify,
    kGroup,
    kJoin,
    kWindow,
    kUnnest,
    kExplode,
    kSeries,
    kCall,
    kLateral,
    kPivot,
    kClauses
};
constexpr const char* kClauseClasses[kClauses] = {
    "Where",  "Having",  "Qualify",        "Group",     "Join",    "Window",
    "Unnest", "Explode", "GenerateSeries", "Anonymous", "Lateral", "Pivot"};

std::array<std::vector<py::object>, kClauses> clauses_of(py::handle scope, py::handle filters,
                                                         const ColumnStyles& styles) {
    // Functions of the select list that return rows, known by name where the library reads them
    // as plain calls.
    bool named_calls =
        styles.row_calls && wants(filters, "filter") && named_row_functions(styles.style.dialect);
    bool wanted[kClauses] = {
        wants(filters, "filter"),
        wants(filters, "filter"),
        wants(filters, "filter"),
        wants(filters, "group_by"),
        wants(filters, "join_key"),
        true,
        styles.row_calls && (wants(filters, "transform") || wants(filters, "filter")),
        styles.row_calls && wants(filters, "filter"),
        named_calls,
        named_calls,
        true,
        true};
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

// How a select item uses a column that it reads inside a nested query (a scalar subquery, EXISTS,
// IN) or an aggregate's FILTER: a column that the nested query reads in its WHERE, HAVING, QUALIFY
// or GROUP BY clause or in a join condition, or that a FILTER reads, only chooses the rows the
// item sees, as those clauses of the item's own query do, and is used as that clause uses it; the
// outermost such clause on the way from the column up to the item decides. Any other column is
// part of the item's value: no kind here.
const char* nested_clause_kind(py::handle column, py::handle item, py::handle select_cls) {
    const char* used = nullptr;
    py::object join_cls = exp().attr("Join");
    py::object filter_cls = exp().attr("Filter");
    py::object child = py::reinterpret_borrow<py::object>(column);
    py::object parent = child.attr("parent");
    while (!child.is(item) && !parent.is_none()) {
        std::string key = str_of(child.attr("arg_key"));
        if (py::isinstance(parent, select_cls)) {
            if (key == "where")
                used = "filter";
            else if (key == "having")
                used = "having";
            else if (key == "qualify")
                used = "qualify";
            else if (key == "group")
                used = "group_by";
            else if (key == "distinct")
                used = "group_by";
            else if (key == "order" && orders_chosen_rows(parent))
                used = "filter";
        } else if (key == "on" && py::isinstance(parent, join_cls)) {
            used = "join_key";
        } else if (key == "expression" && py::isinstance(parent, filter_cls)) {
            // An aggregate's own FILTER (WHERE ...) chooses the rows it aggregates.
            used = "filter";
        }
        child = parent;
        parent = child.attr("parent");
    }
    return used;
}

// Whether `node` stands inside a nested query below `top`. A set operation holds its first
// branch's items a second time as its own, whose parent it then is.
bool within_query(py::handle node, py::handle top, py::handle query_classes) {
    for (py::object up = node.attr("parent"); !up.is_none() && !up.is(top); up = up.attr("parent"))
        if (py::isinstance(up, query_classes)) return true;
    return false;
}

// The edges of one source (name k) whose root scope and clauses are given.
void add_scope_edges(py::object g, py::object k, py::object scope,
                     const std::array<std::vector<py::object>, kClauses>& clauses,
                     py::object filters, const ColumnStyles& styles) {
    py::object column_cls = exp().attr("Column");
    py::object select_cls = exp().attr("Select");
    const ColumnStyle& plain = styles.plain;
    const ColumnStyle& style = styles.style;

    // WHERE, GROUP BY, HAVING, QUALIFY and join conditions, in that order. The WHERE of an
    // aggregate's FILTER chooses the rows of that aggregate alone: its item reads it. A column that
    // a subquery of the clause reads (IN, EXISTS, a scalar comparison) only chooses rows, whatever
    // it is computed from; in a join condition it chooses the rows that the join keeps, as a WHERE
    // clause would.
    struct ClauseRead {
        std::string column;
        const char* kind;
        bool nested;
        // It picks which rows stay, not how many.
        bool which = false;
    };
    std::vector<ClauseRead> non_select;
    py::tuple query_classes = py::make_tuple(select_cls, exp().attr("Union"));
    py::object filter_cls = exp().attr("Filter");
    py::object window_cls = exp().attr("Window");
    py::object agg_cls = exp().attr("AggFunc");
    // An aggregate that counts rows reads what chooses the rows of the CTEs it counts.
    bool counts_ctes = py::len(styles.source_names) > 1;
    auto collect = [&](Clause clause, const char* kind) {
        for (const auto& node : clauses[clause]) {
            py::object searched = node;
            if (clause == kJoin) {
                searched = node.attr("args").attr("get")("on");
                if (searched.is_none()) continue;
            }
            if (clause == kWhere && py::isinstance(node.attr("parent"), filter_cls)) continue;
            for (auto column : searched.attr("find_all")(column_cls)) {
                bool nested = within_query(column, searched, query_classes);
                const char* used = nested && clause == kJoin ? "filter" : kind;
                // A ROW_NUMBER's order in QUALIFY picks which row of each partition stays.
                bool which = clause == kQualify && orders_row_numbers(column, searched);
                non_select.push_back({column_text(column, plain), used, nested, which});
            }
        }
    };
    collect(kWhere, "filter");
    collect(kGroup, "group_by");
    collect(kHaving, "having");
    collect(kQualify, "qualify");
    // A window of the QUALIFY clause that names a window of the WINDOW clause reads its columns.
    for (const auto& text : named_window_reads(clauses[kQualify], clauses[kWindow], plain))
        non_select.push_back({text, "qualify", false});
    collect(kJoin, "join_key");
    for (auto& read : ordering_reads(scope.attr("expression"), plain, filters))
        non_select.push_back({std::move(read.column), read.kind, false, read.which});
    if (wants(filters, "filter")) {
        std::vector<py::object> calls = clauses[kExplode];
        calls.insert(calls.end(), clauses[kSeries].begin(), clauses[kSeries].end());
        calls.insert(calls.end(), clauses[kCall].begin(), clauses[kCall].end());
        auto row_calls = select_list_row_calls(scope.attr("expression"), calls, style.dialect);
        for (auto& column : unnested_row_choices(clauses[kUnnest], row_calls, plain))
            non_select.push_back({std::move(column), "filter", false});
    }
    // A CTE joined without a key: what chooses its rows is read only for that, as in a nested
    // query, so that along a chain of CTEs it keeps its kind alone.
    const Reads keyless = keyless_join_reads(scope.attr("expression"), k, styles);
    for (const auto& [column, kinds] : keyless)
        for (const auto& kind : kinds)
            if (wants(filters, filter_word(kind).c_str()))
                non_select.push_back({column, kind.c_str(), true});

    py::dict named_windows = named_window_columns(clauses[kWindow], style);

    if (wants(filters, "transform"))
        for (const auto& unnest : clauses[kUnnest]) add_unnest_edges(g, unnest, style);

    py::object expression = scope.attr("expression");
    py::object projections = expression.attr("args").attr("get")("expressions");
    if (projections.is_none() || !py::isinstance<py::list>(projections)) return;
    // The walk keeps the list as it stood: isolating an item installs a new list.
    py::list items = py::reinterpret_borrow<py::list>(projections);
    for (auto sel_handle : items) {
        py::object sel = py::reinterpret_borrow<py::object>(sel_handle);
        // A star left standing could not be expanded (its model has a record saying so): it is no
        // column of the model, and what its EXCLUDE list names feeds nothing.
        if (py::isinstance(sel, exp().attr("Star")) || sel.attr("is_star").cast<bool>()) continue;
        py::object isolated_query = lineage_select(expression, sel);
        if (isolated_query.is_none()) continue;
        py::object isolated_list = isolated_query.attr("args").attr("get")("expressions");
        if (isolated_list.is_none() || !py::isinstance<py::list>(isolated_list) ||
            py::len(isolated_list) == 0)
            continue;
        py::object item = isolated_list[py::int_(0)];
        std::string kind = select_item_kind(item);
        std::string from = output_node(k, sel, style);
        // One walk of the item finds its columns, its windows, its aggregates and whether it holds
        // a query.
        std::vector<py::object> columns;
        std::vector<py::object> windows;
        std::vector<py::object> aggregates;
        bool holds_query = false;
        for (auto node :
             counts_ctes
                 ? item.attr("find_all")(column_cls, window_cls, select_cls, filter_cls, agg_cls)
                 : item.attr("find_all")(column_cls, window_cls, select_cls, filter_cls)) {
            if (py::isinstance(node, column_cls))
                columns.push_back(py::reinterpret_borrow<py::object>(node));
            else if (py::isinstance(node, window_cls))
                windows.push_back(py::reinterpret_borrow<py::object>(node));
            else if (py::isinstance(node, agg_cls))
                aggregates.push_back(py::reinterpret_borrow<py::object>(node));
            else
                holds_query = true;
        }
        if (!aggregates.empty())
            add_counted_rows(g, from, k, item, expression, aggregates, filters, styles);
        // A ROW_NUMBER's order gives the number its value, but a filter on the numbers keeps as
        // many rows whatever the order: the count of those rows does not read it.
        bool numbered = !windows.empty() && numbers_rows(windows);
        auto add_value = [&](py::handle column) {
            py::str text(column_text(column, style));
            if (numbered && orders_row_numbers(column, item))
                add_which_edge(g, from, text, kind.c_str());
            else
                add_edge(g, from, text, kinds(kind.c_str()));
        };
        if (!holds_query) {
            if (wants(filters, kind.c_str()))
                for (const auto& column : columns) add_value(column);
        } else {
            for (const auto& column : columns) {
                const char* used = nested_clause_kind(column, item, select_cls);
                if (used) {
                    if (wants(filters, filter_word(used).c_str()))
                        add_subquery_edge(g, from, py::str(column_text(column, style)), used);
                } else if (wants(filters, kind.c_str())) {
                    add_value(column);
                }
            }
        }
        if (wants(filters, "transform")) {
            for (const auto& window : windows) {
                py::object alias = window.attr("alias");
                if (str_of(alias).empty() || !named_windows.contains(alias)) continue;
                for (auto text : named_windows[alias])
                    add_edge(g, from, py::reinterpret_borrow<py::object>(text), kinds("transform"));
            }
        }
        // A count of the query's rows (an aggregate that reads no column) reads only what decides
        // how many rows there are: not what picks which stay, and in place of a CTE's row number
        // what partitions it; a count of each group's rows reads them all, since which rows stay
        // moves rows between groups.
        bool counts = columns.empty() && !aggregates.empty() && holds_which_reads(g) &&
                      !groups_rows(expression);
        for (const auto& read : non_select) {
            if (counts) {
                if (read.which) continue;
                for (const auto& counted : counted_reads(g, py::str(read.column))) {
                    if (read.nested)
                        add_subquery_edge(g, from, py::str(counted), read.kind);
                    else
                        add_edge(g, from, py::str(counted), kinds(read.kind));
                }
            } else if (read.nested) {
                add_subquery_edge(g, from, py::str(read.column), read.kind);
            } else if (read.which) {
                add_which_edge(g, from, py::str(read.column), read.kind);
            } else {
                add_edge(g, from, py::str(read.column), kinds(read.kind));
            }
        }
    }
}

// A lateral's alias and what it holds (a subquery or a table function such as FLATTEN), or a
// pivot's alias and the pivot itself; no value for one without a name.
std::optional<std::pair<py::object, py::object>> lateral_of(py::handle lateral) {
    py::object alias = lateral.attr("alias");
    if (str_of(alias).empty()) return std::nullopt;
    if (py::isinstance(lateral, exp().attr("Pivot")))
        return std::make_pair(alias, py::reinterpret_borrow<py::object>(lateral));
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

// The columns of a PIVOT (named `alias`) that `own` reads, as a source of their own in `inner`: a
// pivoted column is computed from the columns of its aggregate and the column pivoted on (as the
// aggregate filtered to that column's value would be); any other column is the pivoted table's
// column passed through. An UNPIVOT's value column is computed from the unpivoted columns, its
// name column from none (its values are their names). A pivot over a subquery reads that
// subquery's columns in turn.
void add_pivot_edges(py::object inner, py::object own, const std::string& alias, py::handle pivot,
                     const ColumnStyles& styles) {
    if (!parse::pivot_fault(pivot).empty()) return;
    py::object parent = pivot.attr("parent");
    bool over_subquery = py::isinstance(parent, exp().attr("Subquery"));
    if (!over_subquery && !py::isinstance(parent, exp().attr("Table"))) return;
    std::string source =
        without_quotes(str_of(over_subquery ? parent.attr("alias_or_name") : parent.attr("name")));
    py::list aggregates(pivot.attr("args")["expressions"]);
    py::object column_cls = exp().attr("Column");
    auto reads_of = [&](py::handle node, py::list& out) {
        for (auto column : node.attr("find_all")(column_cls)) {
            std::string text = column_text(column, styles.style);
            out.append(py::str(str_of(column.attr("table")).empty() ? source + "." + text : text));
        }
    };
    // The columns the pivot makes, each with the columns it is computed from.
    py::object field = pivot.attr("args")["field"];
    py::dict made;
    auto name_of = [](py::handle node) {
        return py::str(without_quotes(str_of(node.attr("output_name"))));
    };
    if (truth(pivot.attr("args").attr("get")("unpivot"))) {
        // Its value and name columns are bare identifiers: no column reads them.
        py::list unpivoted;
        reads_of(field, unpivoted);
        made[name_of(aggregates[0])] = unpivoted;
        made[name_of(field.attr("this"))] = py::list();
    } else {
        py::list pivoted_on;
        reads_of(field.attr("this"), pivoted_on);
        py::list columns(pivot.attr("args")["columns"]);
        auto unpivoted = unpivoted_values(pivot, source, styles);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            py::list reads;
            reads_of(aggregates[i % aggregates.size()], reads);
            if (unpivoted) narrow_to_unpivoted(reads, *unpivoted, i / aggregates.size());
            for (auto text : pivoted_on) reads.append(text);
            made[name_of(columns[i])] = reads;
        }
    }

    std::string prefix = without_quotes(alias) + ".";
    std::vector<std::string> read;
    std::vector<std::string> kept;
    for (auto node : own.attr("nodes")) {
        std::string name = str_of(node);
        if (!name.starts_with(prefix)) continue;
        read.push_back(name);
        py::str column(name.substr(prefix.size()));
        if (!made.contains(column)) {
            kept.push_back(source + "." + std::string(column));
            add_edge(inner, name, py::str(kept.back()), kinds("as_is"));
            continue;
        }
        for (auto text : made[column])
            add_edge(inner, name, py::reinterpret_borrow<py::object>(text), kinds("transform"));
    }
    if (!truth(pivot.attr("args").attr("get")("unpivot")))
        for (const auto& key : pivot_grouping_keys(pivot, source, kept, styles))
            for (const auto& name : read) add_edge(inner, name, py::str(key), kinds("group_by"));
    if (over_subquery) {
        py::list every_kind;
        py::object read = imports::networkx().attr("DiGraph")();
        py::object name = parent.attr("alias_or_name");
        for (auto pair : union_helper(parent, name))
            add_source_edges(read, name, pair[py::int_(1)], every_kind, styles);
        inline_lateral(inner, read, source);
    }
}

// The edges of a source that reads lateral subqueries or pivots. Its own edges and each lateral's
// are made with every kind, each lateral's columns are replaced by what they read, then the filters
// apply: a lateral's (or a pivot's) column is read as if its expression stood in the source.
void add_edges_through_laterals(py::object g, py::object k, py::object scope,
                                const std::vector<std::pair<py::object, py::object>>& laterals,
                                py::object filters, const ColumnStyles& styles) {
    py::object nx = imports::networkx();
    py::list every_kind;
    py::object own = nx.attr("DiGraph")();
    // The query's columns, as they stand before its items are isolated: what chooses the rows of a
    // lateral chooses those of each of them, a column that reads nothing (a count) too.
    std::vector<std::string> outputs;
    py::object items = scope.attr("expression").attr("args").attr("get")("expressions");
    if (py::isinstance<py::list>(items))
        for (auto item : items)
            if (!py::isinstance(item, exp().attr("Star")) && !item.attr("is_star").cast<bool>())
                outputs.push_back(output_node(k, item, styles.style));
    add_scope_edges(own, k, scope, clauses_of(scope, every_kind, styles), every_kind, styles);
    // Last first: a lateral subquery may read the ones before it, never those after it.
    for (auto it = laterals.rbegin(); it != laterals.rend(); ++it) {
        const auto& [alias, body] = *it;
        std::string name = str_of(alias);
        py::object inner = nx.attr("DiGraph")();
        if (py::isinstance(body, exp().attr("Pivot"))) {
            add_pivot_edges(inner, own, name, body, styles);
        } else if (py::isinstance(body, exp().attr("Subquery"))) {
            for (auto pair : union_helper(body, alias))
                add_source_edges(inner, alias, pair[py::int_(1)], every_kind, styles);
            add_lateral_row_choices(own, outputs, body, styles.plain);
        } else {
            // An UNNEST and a table function give each row as many times as they give rows.
            add_lateral_row_choices(own, outputs, body, styles.plain);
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
    copy_private_edges(g, own, filters);
}

}  // namespace

void add_source_edges(py::object g, py::object k, py::object query, py::object filters,
                      const ColumnStyles& styles) {
    // Only the root scope is used, and for a select query or a set operation it is the scope of
    // the query itself: building the scopes of everything nested in it is wasted work.
    py::object scope =
        py::isinstance(query, exp().attr("Select")) || py::isinstance(query, exp().attr("Union"))
            ? imports::sqlglot_scope().attr("Scope")(query)
            : imports::sqlglot_scope().attr("build_scope")(query);
    if (scope.is_none()) return;
    auto clauses = clauses_of(scope, filters, styles);
    // Pivots first: they are inlined last, after any lateral subquery that reads their columns.
    std::vector<std::pair<py::object, py::object>> laterals;
    for (const auto& pivot : clauses[kPivot])
        if (auto found = lateral_of(pivot)) laterals.push_back(*found);
    for (const auto& lateral : clauses[kLateral])
        if (auto found = lateral_of(lateral)) laterals.push_back(*found);
    // A table function of the FROM or JOIN clauses is read as one of LATERAL: it may read the
    // columns of the relations before it.
    if (py::isinstance(query, exp().attr("Select")))
        for (auto relation : parse::sources_written(query))
            if (!table_function(relation).is_none())
                if (auto found = lateral_of(relation)) laterals.push_back(*found);
    if (!laterals.empty()) {
        add_edges_through_laterals(g, k, scope, laterals, filters, styles);
        return;
    }
    add_scope_edges(g, k, scope, clauses, filters, styles);
}

void build_model_graph(py::object g, py::list sources, py::object filters,
                       const std::string& dialect, py::object schema, bool row_calls) {
    // Isolating the items of a query leaves it with its last one: what the others were is kept.
    py::list outline;
    py::set names;
    for (auto source : sources) {
        names.add(source[py::int_(0)]);
        py::object items = source[py::int_(1)].attr("args").attr("get")("expressions");
        outline.append(py::make_tuple(
            source[py::int_(0)], source[py::int_(1)],
            py::isinstance<py::list>(items) ? py::list(items.attr("copy")()) : py::list()));
    }
    ColumnStyles styles{column_style(""), column_style(dialect), outline, schema, g, names,
                        row_calls};
    for (auto source : sources) {
        py::object name = source[py::int_(0)];
        py::object query = source[py::int_(1)];
        if (!add_compared_branch_edges(g, name, query, filters, styles))
            add_source_edges(g, name, query, filters, styles);
    }
    // Only what counts rows told those reads apart.
    drop_which_marks(g);
}

}  // namespace kv::cli::lineage::lineage
