// Neighbourhoods of nodes in dependency graphs and removal of nodes with their paths kept
// (kestrovan.cli.utils.graphs).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::graphs {

py::list add_parents(py::object dag, py::list cur_outs, py::list node_list,
                     py::list depth_increases, py::list exclude_sources);
py::object remove_node_and_reconnect(py::object g, py::object node, bool preserve_ntype = false);
py::list list_union(py::handle l1, py::handle l2);
// A copy of g_orig reduced to `nodes` and their descendants, each edge's `label` value carried to
// the edges below it and then onto the nodes the edges enter.
py::object filter_and_apply_label_to_descendants(py::object g_orig, py::object nodes,
                                                 py::object label);
// The read-only subgraph view of G on its sorted node list (listed in G's own order).
py::object sort_graph_alphabetically(py::object G);

void register_graphs(py::module_& m);

}  // namespace kv::cli::utils::graphs
