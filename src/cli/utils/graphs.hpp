// Neighbourhoods of nodes in dependency graphs and removal of nodes with their paths kept
// (kestrovan.cli.utils.graphs).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::graphs {

py::list add_parents(py::object dag, py::list cur_outs, py::list node_list, py::list depth_increases,
                     py::list exclude_sources);
py::object remove_node_and_reconnect(py::object g, py::object node, bool preserve_ntype = false);
py::list list_union(py::handle l1, py::handle l2);

void register_graphs(py::module_& m);

}  // namespace kv::cli::utils::graphs
