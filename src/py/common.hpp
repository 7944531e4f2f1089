// The one include every source file starts from: pybind11 and the namespace aliases used across
// the tree.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
using namespace pybind11::literals;

namespace kv {

// Python's truth value of `value` (bool(value)), for flags that Python callers may pass as any
// object.
inline bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace kv
