// Raising Python exceptions from C++ as plain Python types (`Exception`, `ValueError`, an
// OSError from errno), so that callers catch and match them as they would Python's own; and the
// message of an exception as a person reads it.
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::err {

// Raise `type(message)` as a Python exception; never returns.
[[noreturn]] void raise(py::handle type, const std::string& message);
// Raise `type(message)` from `cause`, the error being handled, as Python's `raise ... from cause`:
// the new error says what is refused, its cause what found it; never returns.
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle type,
                             const std::string& message);

[[noreturn]] inline void exception(const std::string& message) { raise(PyExc_Exception, message); }
[[noreturn]] inline void value_error(const std::string& message) {
    raise(PyExc_ValueError, message);
}
[[noreturn]] inline void type_error(const std::string& message) { raise(PyExc_TypeError, message); }
[[noreturn]] inline void key_error(const std::string& message) { raise(PyExc_KeyError, message); }
[[noreturn]] inline void file_not_found(const std::string& message) {
    raise(PyExc_FileNotFoundError, message);
}

// The OSError (or the subclass Python picks for it) of the current errno, naming `path`.
[[noreturn]] inline void os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The message of an exception for a person: str(e), except for a MemoryError, whose message says
// nothing without its type (it is empty but for a file named): "MemoryError", followed by ": " and
// its message when it has one.
std::string message_of(py::handle exception);
// The same for the exception currently being handled in C++.
std::string message_of(const py::error_already_set& e);

}  // namespace kv::err
