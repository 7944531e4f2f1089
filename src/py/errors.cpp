// Raising Python exceptions from C++ as plain Python types (`Exception`, `ValueError`, an
// OSError from errno), so that callers catch and match them as they would Python's own; and the
// message of an exception as a person reads it.
#include "py/errors.hpp"

namespace kv::err {

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, py::handle type, const std::string& message) {
    py::raise_from(cause, type.ptr(), message.c_str());
    throw py::error_already_set();
}

std::string message_of(py::handle exception) {
    std::string message = py::str(exception);
    if (!PyErr_GivenExceptionMatches(exception.ptr(), PyExc_MemoryError)) return message;
    return message.empty() ? "MemoryError" : "MemoryError: " + message;
}

std::string message_of(const py::error_already_set& e) { return message_of(e.value()); }

}  // namespace kv::err
