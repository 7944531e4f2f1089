// Model selection: the models around the requested nodes in the project's model graph, the records
// of requested ids that are no node, table-only lineage and the fixed node-link form of a graph.
#include "cli/lib/errors.hpp"
#include "cli/lineage/parse/internal.hpp"
#include "cli/utils/graphs.hpp"
#include "py/arguments.hpp"

namespace kv::cli::lineage::parse {

py::object get_node_list(py::object node_ids, py::object table_dag_adj) {
    if (node_ids.is_none()) return py::none();
    py::list kept;
    for (auto id : node_ids)
        if (table_dag_adj.attr("has_node")(id).cast<bool>()) kept.append(id);
    return kept;
}

namespace {

// The part of the reverse of `graph` (edges pointing downstream) that a search from `starts`
// going `depth` levels down can walk: the nodes within that many levels below a start (all of
// them without a limit), and every edge into them reversed. Its edges come in the graph's node
// order, as in a reversed copy of the whole graph, so a depth-limited depth-first search (whose
// finds depend on that order) finds the same over it; a copy of the whole graph would cost a
// small selection the size of the project.
py::object reversed_below(py::object graph, py::handle starts, py::object depth) {
    py::object predecessors = graph.attr("pred");
    py::set near;
    py::list level;
    for (auto start : starts) {
        if (near.contains(start)) continue;
        near.add(start);
        level.append(start);
    }
    // A depth that is not a whole number reaches as far as no limit would: more nodes than the
    // search walks is harmless.
    bool limited = py::isinstance<py::int_>(depth);
    long long levels = limited ? depth.cast<long long>() : 0;
    for (long long done = 0; level.size() > 0 && (!limited || done < levels); ++done) {
        py::list next;
        for (auto node : level) {
            for (auto above : predecessors[node]) {
                if (near.contains(above)) continue;
                near.add(above);
                next.append(above);
            }
        }
        level = next;
    }
    py::object reversed = imports::networkx().attr("DiGraph")();
    py::object successors = graph.attr("succ");
    for (auto node : graph) {
        if (!near.contains(node)) continue;
        reversed.attr("add_node")(node);
        for (auto below : successors[node])
            if (near.contains(below)) reversed.attr("add_edge")(below, node);
    }
    return reversed;
}

}  // namespace

void check_successor_depth(py::handle depth, const char* function, const char* name) {
    if (arguments::beyond_integer(depth))
        arguments::refuse({function, name}, arguments::integer_range() + ", a real number or None",
                          depth, PyExc_ValueError);
}

py::tuple filter_model_graph(py::object table_dag_adj, py::object node_ids,
                             py::object adj_predecessor_depth, py::object adj_successor_depth) {
    check_successor_depth(adj_successor_depth, "filter_model_graph", "adj_successor_depth");
    py::object node_id_list = get_node_list(node_ids, table_dag_adj);
    if (node_id_list.is_none()) {
        // Two lists, not one list twice: a caller that extends one selection must not grow the
        // other.
        py::list all(table_dag_adj.attr("nodes"));
        py::list all_with_parents(table_dag_adj.attr("nodes"));
        return py::make_tuple(table_dag_adj, table_dag_adj, all, all_with_parents);
    }
    py::list exclude;
    exclude.append(true);
    exclude.append(false);
    py::list outs;
    outs.append(py::list());
    outs.append(py::list());
    py::list up_depths;
    up_depths.append(adj_predecessor_depth);
    up_depths.append(adj_predecessor_depth + py::int_(1));
    py::list up = utils::graphs::add_parents(table_dag_adj, outs, node_id_list, up_depths, exclude);
    py::list down_depths;
    down_depths.append(adj_successor_depth);
    down_depths.append(adj_successor_depth);
    py::object reversed = reversed_below(table_dag_adj, node_id_list, adj_successor_depth);
    py::list down = utils::graphs::add_parents(reversed, up, node_id_list, down_depths, exclude);
    py::object full = down[0];
    py::object with_parents = down[1];
    return py::make_tuple(table_dag_adj.attr("subgraph")(full),
                          table_dag_adj.attr("subgraph")(with_parents), full, with_parents);
}

py::list dropped_id_records(py::object node_ids, py::object model_graph, py::object dialect) {
    py::list records;
    if (node_ids.is_none()) return records;
    py::set named;
    for (auto id : node_ids) {
        if (model_graph.attr("has_node")(id).cast<bool>() || named.contains(id)) continue;
        named.add(id);
        records.append(lib::errors::make_error(py::reinterpret_borrow<py::object>(id),
                                               "FILE_NOT_FOUND", lib::errors::node_not_found(id),
                                               dialect));
    }
    return records;
}

namespace {

// The node-link form with its links under "links" on every networkx that a supported dbt release
// allows (2.8 to 3.x). From 3.4 on `edges` names that key (3.6 made "edges" its default); before
// 3.4 there is no such keyword and the key is "links".
py::dict node_link_data(py::object graph) {
    py::object make = imports::networkx().attr("node_link_data");
    py::object parameters = imports::inspect().attr("signature")(make).attr("parameters");
    if (parameters.contains("edges")) return make(graph, "edges"_a = "links");
    return make(graph);
}

}  // namespace

py::dict node_link_in_order(py::object graph) {
    py::dict data = node_link_data(graph);
    py::object sorted = imports::builtins().attr("sorted");
    py::object itemgetter = imports::module("operator").attr("itemgetter");
    data["nodes"] = sorted(data["nodes"], "key"_a = itemgetter("id"));
    for (auto link : data["links"]) {
        py::object kinds = link.attr("get")("ntype");
        if (!kinds.is_none()) link[py::str("ntype")] = sorted(kinds);
    }
    data["links"] = sorted(data["links"], "key"_a = itemgetter("source", "target"));
    return data;
}

py::tuple get_table_lineage_only(py::object proj, py::object node_ids, py::object predecessor_depth,
                                 py::object successor_depth) {
    check_successor_depth(successor_depth, "get_table_lineage_only", "successor_depth");
    proj.attr("build_model_graph")("include_sources"_a = true);
    py::tuple selection =
        filter_model_graph(proj.attr("model_graph"), node_ids, predecessor_depth, successor_depth);
    py::object nodes = proj.attr("manifest")[py::str("nodes")];
    py::dict paths;
    for (auto id : selection[3]) {
        py::object entry = nodes.attr("get")(id);
        paths[id] = entry.is_none() ? py::none() : entry.attr("get")("original_file_path");
    }
    py::object empty = imports::networkx().attr("DiGraph")();
    // Without such records the problems are the empty mapping they always were.
    py::list dropped = dropped_id_records(node_ids, proj.attr("model_graph"), proj.attr("dialect"));
    py::object problems = dropped.size() > 0 ? py::object(dropped) : py::object(py::dict());
    return py::make_tuple(node_link_in_order(empty),
                          node_link_in_order(selection[1].attr("reverse")()), problems, paths);
}

}  // namespace kv::cli::lineage::parse
