// Arguments of the Python interface that the C++ core converts itself: a value the conversion
// cannot take is refused naming the function, the argument and what it takes.
#include "py/arguments.hpp"

#include "py/errors.hpp"

namespace kv::arguments {

void refuse(const Argument& argument, const std::string& takes, py::handle value, py::handle type) {
    std::string shown =
        PyErr_GivenExceptionMatches(type.ptr(), PyExc_TypeError)
            ? py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()
            : py::repr(value).cast<std::string>();
    err::raise(type, std::string(argument.function) + "() argument '" + argument.name +
                         "' must be " + takes + ", not " + shown);
}

std::string integer_range(long long lowest, long long highest) {
    return "an integer from " + std::to_string(lowest) + " to " + std::to_string(highest);
}

bool beyond_integer(py::handle value) {
    if (!PyLong_Check(value.ptr())) return false;
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0 && number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow != 0;
}

}  // namespace kv::arguments
