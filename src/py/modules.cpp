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

void lazy_attributes(py::module_& m, LazyAttributes makers) {
    std::string dotted = py::str(m.attr("__name__"));
    m.def("__getattr__", [dotted, makers = std::move(makers)](py::str name) -> py::object {
        std::string wanted = name;
        for (const auto& [attribute, make] : makers) {
            if (wanted != attribute) continue;
            py::object value = make();
            imports::module(dotted.c_str()).attr(attribute) = value;
            return value;
        }
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", dotted.c_str(),
                     name.ptr());
        throw py::error_already_set();
    });
}

}  // namespace kv::modules
