// Column listings of built models, with the docs catalog update (kestrovan.cli.preview.describe).
#pragma once

#include "py/common.hpp"

namespace kv::cli::preview::describe {

py::dict describe_parallel(py::object proj, py::object node_ids, bool update, bool defer);

void register_describe(py::module_& m);

}  // namespace kv::cli::preview::describe
