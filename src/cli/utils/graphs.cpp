// Neighbourhoods of nodes in dependency graphs, removal of nodes with their paths kept, and the
// labelling and ordering of graphs.
#include "cli/utils/graphs.hpp"

#include <string>

#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::cli::utils::graphs {

namespace {

bool is_source_or_seed(py::handle id) {
    if (!py::isinstance<py::str>(id)) return false;
    std::string text = py::str(id);
    return text.starts_with("source.") || text.starts_with("seed.");
}

// A new list holding each element once, compared by value (first occurrence kept).
py::list unique(py::handle items) {
    py::list out;
    py::set seen_hashable;
    for (auto item : items) {
        bool hashable = PyObject_Hash(item.ptr()) != -1 || (PyErr_Clear(), false);
        if (hashable) {
            if (seen_hashable.contains(item)) continue;
            seen_hashable.add(item);
        } else if (out.contains(item)) {
            continue;
        }
        out.append(item);
    }
    return out;
}

}  // namespace

py::list add_parents(py::object dag, py::list cur_outs, py::list node_list,
                     py::list depth_increases, py::list exclude_sources) {
    py::object dfs_tree = imports::networkx().attr("dfs_tree");
    for (std::size_t i = 0; i < cur_outs.size(); ++i) {
        py::object group = cur_outs[i];
        py::object depth = depth_increases[i];
        for (auto start : node_list) {
            group.attr("append")(start);
            // A depth below 0 reaches no further than 0: the start nodes alone, never a search
            // (the graph library would treat it as a limit it never meets).
            if (!depth.is_none() && depth <= py::int_(0)) continue;
            // A start outside the graph is the library's error ("The node … is not in the
            // digraph."): its search raises that from networkx 3.0 on, a bare KeyError before; the
            // graph's own neighbour look-up raises it on every release.
            if (!dag.attr("has_node")(start).cast<bool>()) dag.attr("neighbors")(start);
            py::object tree = dfs_tree(dag, "source"_a = start, "depth_limit"_a = depth);
            group.attr("extend")(tree.attr("nodes"));
        }
        py::object kept = group;
        if (py::bool_(exclude_sources[i])) {
            py::list filtered;
            for (auto id : group)
                if (!is_source_or_seed(id)) filtered.append(id);
            kept = filtered;
        }
        cur_outs[i] = unique(kept);
    }
    return cur_outs;
}

py::list list_union(py::handle l1, py::handle l2) {
    py::list both;
    for (auto item : l1) both.append(item);
    for (auto item : l2) both.append(item);
    return unique(both);
}

py::object remove_node_and_reconnect(py::object g, py::object node, bool preserve_ntype) {
    py::list predecessors;
    py::list successors;
    if (py::bool_(g.attr("is_directed")())) {
        for (auto edge : g.attr("in_edges")(node)) predecessors.append(edge[py::int_(0)]);
        for (auto edge : g.attr("out_edges")(node)) successors.append(edge[py::int_(1)]);
    } else {
        for (auto n : g.attr("neighbors")(node)) {
            predecessors.append(n);
            successors.append(n);
        }
    }
    py::list pairs;
    for (auto p : predecessors)
        for (auto s : successors)
            if (!p.equal(s)) pairs.append(py::make_tuple(p, s));

    if (!preserve_ntype) {
        g.attr("add_edges_from")(pairs);
    } else {
        py::object edges = g.attr("edges");
        for (auto pair : pairs) {
            py::object p = pair[py::int_(0)];
            py::object s = pair[py::int_(1)];
            py::list merged = list_union(edges[py::make_tuple(p, node)]["ntype"],
                                         edges[py::make_tuple(node, s)]["ntype"]);
            if (py::bool_(g.attr("has_edge")(p, s))) {
                merged = list_union(edges[py::make_tuple(p, s)]["ntype"], merged);
            } else {
                g.attr("add_edge")(p, s);
            }
            edges[py::make_tuple(p, s)]["ntype"] = merged;
        }
    }
    g.attr("remove_node")(node);
    return g;
}

py::object filter_and_apply_label_to_descendants(py::object g_orig, py::object nodes,
                                                 py::object label) {
    py::object nx = imports::networkx();
    py::object g = imports::copy().attr("deepcopy")(g_orig);

    py::set kept;
    for (auto node : nodes) {
        kept.add(node);
        for (auto below : nx.attr("descendants")(g, node)) kept.add(below);
    }
    py::list dropped;
    for (auto node : g.attr("nodes")) {
        if (!kept.contains(node)) dropped.append(node);
    }
    g.attr("remove_nodes_from")(dropped);

    // Carry each edge's value down the whole tree below its head; the edges reached are marked so
    // that they no longer pass on a value of their own.
    py::set visited;
    py::object edges = g.attr("edges");
    for (auto u : py::list(nx.attr("topological_sort")(g))) {
        for (auto edge : py::list(g.attr("out_edges")(u))) {
            py::tuple e = py::reinterpret_borrow<py::tuple>(edge);
            if (visited.contains(e)) continue;
            py::object value = edges[e].attr("get")(label);
            if (value.is_none()) continue;
            for (auto below : py::list(nx.attr("dfs_edges")(g, e[1]))) {
                py::tuple f = py::reinterpret_borrow<py::tuple>(below);
                visited.add(f);
                edges[f][label] = value;
            }
        }
    }

    py::object node_attrs = g.attr("nodes");
    for (auto item : py::list(g.attr("edges")("data"_a = true))) {
        py::tuple triple = py::reinterpret_borrow<py::tuple>(item);
        py::object data = triple[2];
        if (data.contains(label)) node_attrs[triple[1]][label] = data[label];
    }
    return g;
}

py::object sort_graph_alphabetically(py::object G) {
    py::list ordered = imports::builtins().attr("sorted")(G.attr("nodes"));
    return G.attr("subgraph")(ordered);
}

void register_graphs(py::module_& m) {
    using Graph = typing::Named<"networkx.DiGraph">;
    using AnyList = typing::Named<"list[typing.Any]">;
    // The lists stay lists, checked as before: py::typing::List<T> takes exactly what py::list
    // does.
    using py::typing::List;
    m.def(
        "add_parents",
        [](Graph dag, List<List<py::str>> cur_outs, List<py::str> node_list,
           List<typing::Named<"int | None">> depth_increases,
           List<py::bool_> exclude_sources) -> List<List<py::str>> {
            return py::reinterpret_borrow<List<List<py::str>>>(
                add_parents(dag, cur_outs, node_list, depth_increases, exclude_sources));
        },
        "dag"_a, "cur_outs"_a, "node_list"_a, "depth_increases"_a, "exclude_sources"_a);
    m.def(
        "remove_node_and_reconnect",
        [](Graph g, typing::Named<"str"> node, bool preserve_ntype) -> Graph {
            return remove_node_and_reconnect(g, node, preserve_ntype);
        },
        "g"_a, "node"_a, "preserve_ntype"_a = false);
    m.def(
        "list_union", [](AnyList l1, AnyList l2) -> AnyList { return list_union(l1, l2); }, "l1"_a,
        "l2"_a);
    m.def(
        "filter_and_apply_label_to_descendants",
        [](Graph g_orig, typing::Named<"collections.abc.Sequence[str]"> nodes,
           typing::Named<"str"> label) -> Graph {
            return filter_and_apply_label_to_descendants(g_orig, nodes, label);
        },
        "g_orig"_a, "nodes"_a, "label"_a);
    m.def(
        "sort_graph_alphabetically", [](Graph G) -> Graph { return sort_graph_alphabetically(G); },
        "G"_a);
}

}  // namespace kv::cli::utils::graphs
