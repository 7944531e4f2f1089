// Dropping a warehouse schema through a temporary dbt macro (kestrovan.cli.dbt.utils).
#pragma once

#include "py/common.hpp"

namespace kv::cli::dbt::utils {

py::tuple delete_schema(py::object proj, const std::string& schema, bool dry_run = false);

void register_utils(py::module_& m);

}  // namespace kv::cli::dbt::utils
