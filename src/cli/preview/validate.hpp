// Validation of models' SQL against the warehouse without running it
// (kestrovan.cli.preview.validate).
#pragma once

#include "py/common.hpp"

namespace kv::cli::preview::validate {

py::dict get_validation_parallel(py::object proj, py::object node_ids, py::object compiled_sql_list,
                                 bool recompile, bool only_check_database, bool defer);

void register_validate(py::module_& m);

}  // namespace kv::cli::preview::validate
