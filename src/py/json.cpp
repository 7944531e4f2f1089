// JSON text with Python's `json.dumps` defaults: the text of the one-line result printing rule.
#include "py/json.hpp"

#include "py/imports.hpp"

namespace kv::json {

std::string dumps(py::handle value) { return py::str(imports::json().attr("dumps")(value)); }

}  // namespace kv::json
