// JSON text with Python's `json.dumps` defaults, and the one-line result printing rule.
#include "py/json.hpp"

#include "py/imports.hpp"

namespace kv::json {

std::string dumps(py::handle value) { return py::str(imports::json().attr("dumps")(value)); }

void print_line(py::handle value) {
    py::object out = imports::sys().attr("stdout");
    out.attr("write")(dumps(value) + "\n");
    out.attr("flush")();
}

}  // namespace kv::json
