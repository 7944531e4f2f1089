// The SQL analysis behind column lineage: model selection, relation placeholders, per-model
// parsing, qualification and optimisation, and the driver `polyparse` (kestrovan.cli.lineage.parse).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cli::lineage::parse {

// The single identifier that stands for a dbt relation name while SQL is analysed.
std::string relation_placeholder(const std::string& relation_name, const std::string& dialect);

py::list revert_names(py::handle names, py::handle find_replace, py::handle lookup,
                      bool lower = true);
py::tuple polyparse(py::object proj, py::object node_ids, py::object adj_predecessor_depth,
                    py::object adj_successor_depth, bool use_for_lineage,
                    bool recompile_if_necessary);
py::tuple get_table_lineage_only(py::object proj, py::object node_ids,
                                 py::object predecessor_depth, py::object successor_depth);

void register_parse(py::module_& m);

}  // namespace kv::cli::lineage::parse
