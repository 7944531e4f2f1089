// Patch tables for temporary changes of a dbt profile target (kestrovan.cli.dbt.profile_helpers).
#pragma once

#include "py/common.hpp"

namespace kv::cli::dbt::profile_helpers {

py::object SCHEMA_HELPER();
py::object MAXIMUM_BYTES_BILLED();

void register_profile_helpers(py::module_& m);

}  // namespace kv::cli::dbt::profile_helpers
