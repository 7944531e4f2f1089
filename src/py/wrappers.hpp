// Function objects that wrapper factories hand back: a C++ callable that Python sees as a function
// (it takes functools' wrapper attributes and binds as a method when placed in a class).
#pragma once

#include <functional>

#include "py/common.hpp"

namespace kv::wrappers {

using Call = std::function<py::object(py::args, py::kwargs)>;

// A callable object running `call`. With `inner`, it carries inner's name, description and a link
// to it under __wrapped__ (functools.update_wrapper).
py::object make(Call call, py::object inner = py::none());

// func(*args, **kwargs), with `undo` run after it on every exit path (a failing undo replaces the
// call's result or error).
py::object call_then_undo(const py::object& func, const py::args& args, const py::kwargs& kwargs,
                          const std::function<void()>& undo);

// Registers the wrapper class in `m` (once, before any wrapper is made).
void register_wrapper_class(py::module_& m);

}  // namespace kv::wrappers
