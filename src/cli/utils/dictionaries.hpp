// Deep merge of mappings (kestrovan.cli.utils.dictionaries).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::dictionaries {

// Merges the mappings from the last one backwards into the first, which is returned; no mapping
// gives a new empty one.
py::object merge_dicts(py::args dicts);

void register_dictionaries(py::module_& m);

}  // namespace kv::cli::utils::dictionaries
