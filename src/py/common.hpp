// The one include every source file starts from: pybind11 and the namespace aliases used across
// the tree.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv {

// str(value) as C++ text.
inline std::string str_of(py::handle value) { return py::str(value); }

// Python's truth value of `value` (bool(value)), for flags that Python callers may pass as any
// object.
inline bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Whether a Python text can be written as UTF-8: text decoded from undecodable bytes (command-line
// words, file names, environment values) holds lone surrogates, which cannot.
inline bool is_utf8_text(py::handle text) {
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (encoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(encoded);
    return true;
}

}  // namespace kv
