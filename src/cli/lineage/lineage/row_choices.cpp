// Columns that choose which rows of a query remain outside its WHERE, GROUP BY, HAVING and QUALIFY
// clauses: an ORDER BY that a LIMIT, OFFSET or FETCH cuts, or that picks DISTINCT ON's row, the
// keys of DISTINCT ON and of a plain DISTINCT (every item), a list unnested or a function that
// returns rows, which makes each row as many as it has elements or rows; and a lateral subquery
// that drops the rows of the query that reads it where it gives no row of its own, or repeats them
// where it gives several.
#include <string>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"
#include "cli/lineage/parse.hpp"

namespace kv::cli::lineage::lineage {

namespace {

using parse::arg;

// A LIMIT (or FETCH) or an OFFSET cuts the rows that its ORDER BY puts in order.
bool cut(py::handle query) { return truth(arg(query, "limit")) || truth(arg(query, "offset")); }

// DISTINCT ON's list of keys, or none.
py::object distinct_on(py::handle query) {
    py::object distinct = arg(query, "distinct");
    if (distinct.is_none()) return py::none();
    return arg(distinct, "on");
}

// Whether a query says DISTINCT without ON: its rows are grouped by every one of its items.
bool plain_distinct(py::handle query) {
    py::object distinct = arg(query, "distinct");
    return !distinct.is_none() && arg(distinct, "on").is_none();
}

// The columns that an expression of an ORDER BY or DISTINCT ON reads, in the given style. A name
// without a table is one of the query's output names (`items`, the projection as it stood before
// any item was isolated), as the library leaves it there: the columns that item reads.
void reads_of(py::handle expression, py::handle items, const ColumnStyle& style,
              std::vector<std::string>& out) {
    py::object column_cls = exp().attr("Column");
    auto item_named = [&](const std::string& name) -> py::object {
        for (auto item : items)
            if (str_of(item.attr("alias_or_name")) == name) return item.cast<py::object>();
        return py::none();
    };
    auto add_item_reads = [&](py::handle item) {
        for (auto column : item.attr("find_all")(column_cls))
            out.push_back(column_text(column, style));
    };
    // A position or a name that the library turned into a bare identifier.
    if (py::isinstance(expression, exp().attr("Identifier"))) {
        py::object item = item_named(str_of(expression.attr("name")));
        if (!item.is_none()) add_item_reads(item);
        return;
    }
    for (auto column : expression.attr("find_all")(column_cls)) {
        if (str_of(column.attr("table")).empty()) {
            py::object item = item_named(str_of(column.attr("name")));
            if (!item.is_none() && !item.attr("find")(column_cls).is_none()) {
                add_item_reads(item);
                continue;
            }
        }
        out.push_back(column_text(column, style));
    }
}

void add_reads(py::handle list, py::handle items, const ColumnStyle& style, const char* kind,
               std::vector<RowChoice>& out, bool which = false) {
    std::vector<std::string> columns;
    for (auto expression : list) {
        py::object read = py::isinstance(expression, exp().attr("Ordered"))
                              ? py::object(expression.attr("this"))
                              : expression.cast<py::object>();
        reads_of(read, items, style, columns);
    }
    for (auto& column : columns) out.push_back({std::move(column), kind, which});
}

// Whether a query gives at most one row: a LIMIT or FETCH of 0 or 1.
bool at_most_one_row(py::handle select) {
    py::object limit = arg(select, "limit");
    if (limit.is_none()) return false;
    py::object count =
        arg(limit, py::isinstance(limit, exp().attr("Fetch")) ? "count" : "expression");
    if (!py::isinstance(count, exp().attr("Literal")) || count.attr("is_string").cast<bool>())
        return false;
    std::string text = str_of(count.attr("this"));
    return text == "0" || text == "1";
}

}  // namespace

bool one_row(py::handle select) {
    if (truth(arg(select, "group")) || truth(arg(select, "having")) ||
        truth(arg(select, "qualify")) || cut(select))
        return false;
    py::object agg_cls = exp().attr("AggFunc");
    py::object window_cls = exp().attr("Window");
    bool aggregate = false;
    for (auto item : select.attr("expressions")) {
        for (auto call : item.attr("find_all")(agg_cls)) {
            // An aggregate over a window gives a value for each row.
            if (py::isinstance(call.attr("parent"), window_cls)) return false;
            aggregate = true;
        }
    }
    return aggregate;
}

std::vector<RowChoice> ordering_reads(py::handle query, const ColumnStyle& style,
                                      py::handle filters) {
    std::vector<RowChoice> out;
    if (!py::isinstance(query, exp().attr("Select"))) return out;
    py::object items = query.attr("expressions");
    bool by_filter = wants(filters, "filter");
    py::object keys = distinct_on(query);
    // A plain DISTINCT groups by every item, as a GROUP BY of them would: the number of times a
    // value of one column stands depends on the values of the others.
    if (plain_distinct(query) && wants(filters, "group_by"))
        add_reads(items, items, style, "group_by", out);
    if (!keys.is_none() && wants(filters, "group_by")) {
        py::object listed = py::isinstance(keys, exp().attr("Tuple"))
                                ? py::object(keys.attr("expressions"))
                                : py::object(py::make_tuple(keys));
        add_reads(listed, items, style, "group_by", out);
    }
    // An ORDER BY picks which rows a cut or DISTINCT ON keeps, never how many.
    py::object order = arg(query, "order");
    if (by_filter && !order.is_none() && (cut(query) || !keys.is_none()))
        add_reads(order.attr("expressions"), items, style, "filter", out, true);
    // The ORDER BY and LIMIT of a set operation whose branch the query is put the rows of every
    // branch in order by their output names, which the branch's items bear.
    for (const auto& [up, key] : enclosing_set_operations(query)) {
        py::object set_order = arg(up, "order");
        if (by_filter && !set_order.is_none() && cut(up))
            add_reads(set_order.attr("expressions"), items, style, "filter", out, true);
    }
    return out;
}

bool orders_chosen_rows(py::handle select) { return cut(select) || !distinct_on(select).is_none(); }

void add_lateral_row_choices(py::object own, const std::vector<std::string>& outputs,
                             py::handle body, const ColumnStyle& style) {
    py::object column_cls = exp().attr("Column");
    std::vector<std::pair<std::string, const char*>> reads;
    auto add = [&](py::handle clause, const char* kind) {
        if (clause.is_none()) return;
        for (auto column : clause.attr("find_all")(column_cls))
            reads.emplace_back(column_text(column, style), kind);
    };
    auto add_row_counts = [&](py::handle call) {
        std::vector<std::string> columns;
        row_count_reads(call, style, columns);
        for (auto& column : columns) reads.emplace_back(std::move(column), "filter");
    };
    py::object select = without_parentheses(body.cast<py::object>());
    if (py::isinstance(select, exp().attr("Func"))) {
        // A table function, joined with LEFT or not, in a LATERAL VIEW too: each row stands once
        // for each of its rows (or once where LEFT keeps a row it gives none for).
        add_row_counts(select);
        select = py::none();
    } else {
        py::object lateral = body.attr("parent");
        py::object join = lateral.is_none() ? py::object(py::none()) : lateral.attr("parent");
        if (!py::isinstance(join, exp().attr("Join"))) return;
        // A LEFT lateral join keeps every row of the query that reads it, once where it gives no
        // row or one, and once for each of its rows where it gives several.
        bool keeps_every_row = truth(arg(join, "side"));
        if (py::isinstance(select, exp().attr("Unnest"))) {
            // An empty or NULL list gives no row.
            for (auto list : select.attr("expressions")) add(list, "filter");
            select = py::none();
        } else if (!py::isinstance(select, exp().attr("Select")) || one_row(select) ||
                   (keeps_every_row && at_most_one_row(select))) {
            return;
        }
    }
    if (!select.is_none()) {
        add(arg(select, "where"), "filter");
        add(arg(select, "group"), "group_by");
        add(arg(select, "having"), "having");
        add(arg(select, "qualify"), "qualify");
        py::object joins = arg(select, "joins");
        if (!joins.is_none())
            for (auto inner_join : joins) add(arg(inner_join, "on"), "join_key");
        // A table function of its own FROM that reads the columns of the query around it.
        for (auto relation : parse::sources_written(select)) {
            py::object call = table_function(relation);
            if (!call.is_none()) add_row_counts(call);
        }
    }
    for (const auto& output : outputs)
        for (const auto& [column, kind] : reads)
            add_edge(own, output, py::str(column), kinds(kind));
}

std::vector<std::string> unnested_row_choices(const std::vector<py::object>& unnests,
                                              const std::vector<py::object>& row_calls,
                                              const ColumnStyle& style) {
    std::vector<std::string> out;
    py::object column_cls = exp().attr("Column");
    auto add = [&](py::handle list) {
        for (auto column : list.attr("find_all")(column_cls))
            out.push_back(column_text(column, style));
    };
    // A row of the relations before the list becomes one row for each of its elements: none where
    // it is empty or NULL (`FROM t, UNNEST(t.ids)`, `CROSS JOIN UNNEST(...)`), or one with LEFT
    // (`LEFT JOIN UNNEST(...) ON TRUE`).
    for (const auto& unnest : unnests) {
        if (!py::isinstance(unnest.attr("parent"), exp().attr("Join"))) continue;
        for (auto list : unnest.attr("expressions")) add(list);
    }
    // So in the select list, EXPLODE_OUTER as EXPLODE, and a function that returns rows there.
    for (const auto& call : row_calls) row_count_reads(call, style, out);
    return out;
}

}  // namespace kv::cli::lineage::lineage
