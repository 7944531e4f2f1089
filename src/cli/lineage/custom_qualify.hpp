// A variant of the SQL library's qualification pass whose USING-join step refuses every USING
// column that no source placed before the join lists (kestrovan.cli.lineage.custom_qualify).
#pragma once

#include "py/common.hpp"

namespace kv::cli::lineage::custom_qualify {

void register_custom_qualify(py::module_& m);

}  // namespace kv::cli::lineage::custom_qualify
