// Column lineage builder: turns the analysed models' trees into one column graph with edge kinds
// and returns it with the table graph (kestrovan.cli.lineage.lineage).
#pragma once

#include "py/common.hpp"

namespace kv::cli::lineage::lineage {

// (column graph, table graph) in node-link form, the problem records, the original file paths.
py::tuple get_lineage(py::object proj, py::object node_ids, py::object predecessor_depth,
                      py::object successor_depth, py::object lineage_filters,
                      bool recompile_if_necessary);

void register_lineage(py::module_& m);

}  // namespace kv::cli::lineage::lineage
