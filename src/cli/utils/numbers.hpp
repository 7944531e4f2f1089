// Rounding of run times to a few significant digits (kestrovan.cli.utils.numbers).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::numbers {

// 0 stays the integer 0; a value above 10**sig rounds to a whole number; any other value to `sig`
// significant digits. Python's round() semantics (half to even on the stored value), kind kept.
py::object adjusted_round(py::object x, int sig = 2);

void register_numbers(py::module_& m);

}  // namespace kv::cli::utils::numbers
