// Text-valued enumerations: real `str` enums built with Python's enum functional API, so that a
// member equals and hashes like its text and pickles by reference to its module.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "py/common.hpp"

namespace kv::enums {

using Members = std::vector<std::pair<std::string, std::string>>;

// Create the enum `name` with the given (member, text) pairs in `m` and return it.
py::object make_str_enum(py::module_& m, const char* name, const Members& members);

}  // namespace kv::enums
