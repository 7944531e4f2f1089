// Submodules of the extension that import by their own dotted names.
#include "py/modules.hpp"

#include <string>

#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::modules {

py::module_ submodule(py::module_& parent, const char* name) {
    // An attribute that is already a module is returned as it is; an attribute of another kind
    // under `name` falls through to a new submodule.
    if (py::hasattr(parent, name)) {
        py::object existing = parent.attr(name);
        if (PyModule_Check(existing.ptr())) return py::reinterpret_borrow<py::module_>(existing);
    }
    py::module_ child = parent.def_submodule(name);
    std::string dotted = py::str(child.attr("__name__"));
    // Registered under its full dotted name, the child is found by an import statement and by
    // pickling.
    imports::sys().attr("modules")[py::str(dotted)] = child;
    return child;
}

void lazy_attributes(py::module_& m, LazyAttributes makers) {
    std::string dotted = py::str(m.attr("__name__"));
    std::vector<std::string> names;
    for (const auto& [attribute, make] : makers) names.emplace_back(attribute);
    // The listing joins the module's current __dict__, fetched by name on each call, with the lazy
    // names; the set keeps an attribute that is already made to one entry.
    m.def("__dir__", [dotted, names]() -> typing::List<py::str> {
        py::set listed;
        for (auto name : imports::module(dotted.c_str()).attr("__dict__")) listed.add(name);
        for (const std::string& name : names) listed.add(py::str(name));
        return imports::builtins().attr("sorted")(listed);
    });
    m.def("__getattr__", [dotted, makers = std::move(makers)](py::str name) -> py::object {
        std::string wanted = name;
        for (const auto& [attribute, make] : makers) {
            if (wanted != attribute) continue;
            // Python calls __getattr__ only when normal lookup fails, so storing the made value on
            // the module means later reads never reach it; a name with no maker raises
            // AttributeError in Python's own wording.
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
