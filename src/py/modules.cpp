// Submodules of the extension that import by their own dotted names.
#include "py/modules.hpp"

#include <string>

#include "py/imports.hpp"

namespace kv::modules {

py::module_ submodule(py::module_& parent, const char* name) {
    if (py::hasattr(parent, name)) {
        py::object existing = parent.attr(name);
        if (PyModule_Check(existing.ptr())) return py::reinterpret_borrow<py::module_>(existing);
    }
    py::module_ child = parent.def_submodule(name);
    std::string dotted = py::str(child.attr("__name__"));
    imports::sys().attr("modules")[py::str(dotted)] = child;
    return child;
}

}  // namespace kv::modules
