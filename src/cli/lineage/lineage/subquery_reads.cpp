// Columns read only inside a nested query that chooses rows (a subquery of a WHERE, HAVING or
// QUALIFY clause or a join condition, the clauses of a select item's subquery): whatever such a
// column is computed from only chooses rows too, so a chain of CTE columns collapsed through it
// keeps the clause's kind and never gains the value kinds found further on.
#include <set>
#include <string>
#include <vector>

#include "cli/lineage/lineage/internal.hpp"

namespace kv::cli::lineage::lineage {

namespace {

using Kinds = std::set<std::string>;

Kinds kinds_of(py::handle list) {
    Kinds out;
    if (list.is_none()) return out;
    for (auto kind : list) out.insert(str_of(kind));
    return out;
}

py::list list_of(const Kinds& kinds) {
    py::list out;
    for (const auto& kind : kinds) out.append(py::str(kind));
    return out;
}

// An edge's kinds, split into those it holds only through reads inside a nested query and the
// others.
struct EdgeKinds {
    Kinds direct;
    Kinds nested;
};

EdgeKinds edge_kinds(py::handle data) {
    EdgeKinds out;
    out.nested = kinds_of(data.attr("get")(kSubqueryKinds));
    for (const auto& kind : kinds_of(data[py::str("ntype")]))
        if (!out.nested.contains(kind)) out.direct.insert(kind);
    return out;
}

void set_edge_kinds(py::handle data, const EdgeKinds& kinds) {
    Kinds all = kinds.direct;
    all.insert(kinds.nested.begin(), kinds.nested.end());
    data[py::str("ntype")] = list_of(all);
    if (kinds.nested.empty())
        data.attr("pop")(kSubqueryKinds, py::none());
    else
        data[py::str(kSubqueryKinds)] = list_of(kinds.nested);
}

}  // namespace

void add_subquery_edge(py::object g, const std::string& from, py::object to_, const char* kind) {
    py::str from_name(from);
    if (from == str_of(to_)) {
        add_edge(g, from, to_, kinds(kind));
        return;
    }
    g.attr("graph")[kSubqueryKinds] = true;
    if (!g.attr("has_edge")(from_name, to_).cast<bool>()) {
        g.attr("add_edge")(from_name, to_, "ntype"_a = kinds(kind),
                           py::arg(kSubqueryKinds) = kinds(kind));
        return;
    }
    py::object data = g.attr("edges")[py::make_tuple(from_name, to_)];
    // A nested query's read decides how many rows there are.
    py::object which = data.attr("get")(kWhichKinds);
    if (!which.is_none() && which.contains(kind)) {
        py::list marked(which);
        marked.attr("remove")(kind);
        data[py::str(kWhichKinds)] = marked;
    }
    EdgeKinds held = edge_kinds(data);
    // A kind that the edge holds through a direct read stays direct.
    if (held.direct.contains(kind)) return;
    held.nested.insert(kind);
    set_edge_kinds(data, held);
}

void copy_private_edges(py::object g, py::handle own, py::handle filters, bool only_filters,
                        const KindSeen& seen) {
    for (auto edge : own.attr("edges")("data"_a = true)) {
        std::string from = str_of(edge[py::int_(0)]);
        py::object to = edge[py::int_(1)];
        py::object nested = edge[py::int_(2)].attr("get")(kSubqueryKinds, py::list());
        py::object which = edge[py::int_(2)].attr("get")(kWhichKinds, py::list());
        py::list kept;
        std::vector<std::string> which_only;
        for (auto kind_handle : edge[py::int_(2)][py::str("ntype")]) {
            std::string kind = str_of(kind_handle);
            bool through_nested = nested.contains(kind_handle);
            if (seen) seen(to, kind, through_nested);
            std::string used = only_filters ? "filter" : kind;
            if (!wants(filters, filter_word(used).c_str())) continue;
            if (only_filters || through_nested)
                add_subquery_edge(g, from, to, used.c_str());
            else if (which.contains(kind_handle))
                which_only.push_back(used);
            else
                kept.append(py::str(used));
        }
        if (py::len(kept) > 0) add_edge(g, from, to, kept);
        for (const auto& kind : which_only) add_which_edge(g, from, to, kind.c_str());
    }
}

bool holds_subquery_reads(py::handle g) {
    return truth(g.attr("graph").attr("get")(kSubqueryKinds));
}

// As the plain collapse, the kinds of the two edges joined, but a kind held only through a nested
// query's read absorbs what lies beyond it: a column read to choose rows passes on no value.
void collapse_column(py::object g, py::object node) {
    py::list predecessors;
    py::list successors;
    for (auto edge : g.attr("in_edges")(node)) predecessors.append(edge[py::int_(0)]);
    for (auto edge : g.attr("out_edges")(node)) successors.append(edge[py::int_(1)]);
    py::object edges = g.attr("edges");
    for (auto p : predecessors) {
        EdgeKinds in = edge_kinds(edges[py::make_tuple(p, node)]);
        for (auto s : successors) {
            if (py::reinterpret_borrow<py::object>(p).equal(s)) continue;
            EdgeKinds out = edge_kinds(edges[py::make_tuple(node, s)]);
            EdgeKinds joined;
            joined.nested = in.nested;
            if (!in.direct.empty()) {
                joined.direct = in.direct;
                joined.direct.insert(out.direct.begin(), out.direct.end());
                joined.nested.insert(out.nested.begin(), out.nested.end());
            }
            if (g.attr("has_edge")(p, s).cast<bool>()) {
                EdgeKinds held = edge_kinds(edges[py::make_tuple(p, s)]);
                joined.direct.insert(held.direct.begin(), held.direct.end());
                joined.nested.insert(held.nested.begin(), held.nested.end());
            } else {
                g.attr("add_edge")(p, s);
            }
            for (const auto& kind : joined.direct) joined.nested.erase(kind);
            set_edge_kinds(edges[py::make_tuple(p, s)], joined);
        }
    }
    g.attr("remove_node")(node);
}

void drop_subquery_marks(py::object g) {
    g.attr("graph").attr("pop")(kSubqueryKinds, py::none());
    for (auto edge : g.attr("edges")("data"_a = true))
        edge[py::int_(2)].attr("pop")(kSubqueryKinds, py::none());
}

}  // namespace kv::cli::lineage::lineage
