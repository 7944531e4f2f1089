// The branches of EXCEPT and INTERSECT: a row of the result remains only where the rows of the
// other side hold (or, for EXCEPT's right side, do not hold) the same values, so every column that
// a branch's items read chooses the rows of every column of the result, and the right side of an
// EXCEPT, whose rows only take rows away, gives no values at all. The branches of a UNION without
// ALL: equal rows become one, as under DISTINCT, so every column that a branch's items read groups
// the rows of every column of the result.
#include <set>
#include <string>
#include <utility>

#include "cli/lineage/lineage/internal.hpp"

namespace kv::cli::lineage::lineage {

namespace {

// How a branch of a query's set operations takes part in them.
struct Comparison {
    // It stands under an EXCEPT or INTERSECT: its rows are compared with the other side's.
    bool compared = false;
    // It stands on the right side of an EXCEPT: its rows only take rows away.
    bool removes = false;
    // It stands under a UNION without ALL: its equal rows become one.
    bool deduplicated = false;
};

Comparison comparison_of(py::handle query) {
    Comparison out;
    py::object except_cls = exp().attr("Except");
    py::object intersect_cls = exp().attr("Intersect");
    for (const auto& [up, key] : enclosing_set_operations(query)) {
        if (py::isinstance(up, except_cls) || py::isinstance(up, intersect_cls))
            out.compared = true;
        else if (truth(up.attr("args").attr("get")("distinct")))
            out.deduplicated = true;
        if (py::isinstance(up, except_cls) && key == "expression") out.removes = true;
    }
    return out;
}

bool value_kind(const std::string& kind) { return kind == "as_is" || kind == "transform"; }

}  // namespace

bool add_compared_branch_edges(py::object g, py::object k, py::object query, py::object filters,
                               const ColumnStyles& styles) {
    Comparison comparison = comparison_of(query);
    if (!comparison.compared && !comparison.deduplicated) return false;
    // The nodes of the result's columns, as the branch's items name them (before any is isolated).
    std::set<std::string> outputs;
    auto add_outputs = [&](py::handle items) {
        if (!py::isinstance<py::list>(items)) return;
        for (auto item : items)
            if (!py::isinstance(item, exp().attr("Star")) && !item.attr("is_star").cast<bool>())
                outputs.insert(output_node(k, item, styles.style));
    };
    add_outputs(query.attr("args").attr("get")("expressions"));
    // Made one, rows are made one whole: with every column of the result, also those that only
    // another branch of a UNION ... BY NAME gives.
    if (comparison.deduplicated && !styles.sources.is_none())
        for (auto source : styles.sources)
            if (py::object(source[py::int_(0)]).equal(k)) add_outputs(source[py::int_(2)]);

    py::list every_kind;
    py::object own = imports::networkx().attr("DiGraph")();
    // A recursive CTE's columns that read themselves keep their kinds where the model's graph does.
    py::object self_reads = g.attr("graph").attr("get")(kSelfReads);
    if (!self_reads.is_none()) own.attr("graph")[kSelfReads] = self_reads;
    add_source_edges(own, k, query, every_kind, styles);
    // The columns whose values the branch's items give: those compared with the other side's.
    std::set<std::string> compared;
    // What the right side of an EXCEPT reads, it reads as a NOT IN subquery would: only to choose
    // rows.
    copy_private_edges(g, own, filters, comparison.removes,
                       [&](py::handle to, const std::string& kind, bool nested) {
                           if (value_kind(kind) && !nested) compared.insert(str_of(to));
                       });
    bool filtered = comparison.compared && wants(filters, "filter");
    // The rows that an EXCEPT's right side gives are never in the result: none is made one.
    bool grouped = comparison.deduplicated && !comparison.removes && wants(filters, "group_by");
    for (const auto& output : outputs) {
        for (const auto& column : compared) {
            if (filtered && comparison.removes)
                add_subquery_edge(g, output, py::str(column), "filter");
            else if (filtered)
                add_edge(g, output, py::str(column), kinds("filter"));
            if (grouped) add_edge(g, output, py::str(column), kinds("group_by"));
        }
    }
    return true;
}

}  // namespace kv::cli::lineage::lineage
