// Helpers over lists and iterators (kestrovan.cli.utils.iterators).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::iterators {

// The elements after the first one that contains `text` (as a part of a text, or as a member).
py::list get_values_after(py::object lst, py::object text);
// Whether an element after the first is true; consumes the iterator as far as it reads.
bool has_multiple_elements(py::object iterator);

void register_iterators(py::module_& m);

}  // namespace kv::cli::utils::iterators
