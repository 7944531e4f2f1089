// Text-valued enumerations built with Python's enum functional API.
#include "py/enums.hpp"

#include "py/imports.hpp"

namespace kv::enums {

py::object make_str_enum(py::module_& m, const char* name, const Members& members) {
    py::list pairs;
    for (const auto& [member, text] : members) pairs.append(py::make_tuple(member, text));
    // The functional StrEnum keeps the (member, text) pairs in order; module and qualname name m,
    // so pickling by reference finds the class that is stored there under `name`.
    py::object cls = imports::enum_().attr("StrEnum")(name, pairs, "module"_a = m.attr("__name__"),
                                                      "qualname"_a = name);
    m.attr(name) = cls;
    return cls;
}

}  // namespace kv::enums
