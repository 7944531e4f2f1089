// JSON text with Python's `json.dumps` defaults: the text of the one-line result printing rule.
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::json {

// json.dumps(value) with the default settings: ", " and ": " separators, ASCII with \uXXXX escapes
// (surrogate pairs above U+FFFF), shortest round-trip floats, NaN/Infinity as bare words.
std::string dumps(py::handle value);

}  // namespace kv::json
