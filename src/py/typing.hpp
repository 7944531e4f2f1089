// Type names for the signatures of the Python interface (the type stubs show them) that check
// nothing at call time: the code that takes an argument converts it as it always has, and a value
// it accepted before is still accepted. pybind11's own typing wrappers are no such names where
// they derive from a concrete class (py::typing::List<T> refuses a tuple).
#pragma once

#include <pybind11/typing.h>

#include "py/common.hpp"

namespace kv::typing {

namespace detail {
// Every object passes: the name is for the signature alone.
inline bool any_object(PyObject*) { return true; }
}  // namespace detail

// An argument or a result that signatures show as `Text`, a Python type expression made of
// importable names ("str | os.PathLike[str]", "list[str] | None",
// "kestrovan.cli.lib.errors.KestrovanCliError"). Held as the plain object it is.
template <py::typing::StringLiteral Text>
class Named : public py::object {
    PYBIND11_OBJECT_DEFAULT(Named, object, detail::any_object)
};

// A path that the code turns into text (str() or the os.path functions): a pathlib.Path serves.
using PathLike = Named<"str | os.PathLike[str]">;
using OptionalPathLike = Named<"str | os.PathLike[str] | None">;
// Any function; and what wrapper factories hand back: given a function, the function wrapped.
using Callable = Named<"collections.abc.Callable[..., typing.Any]">;
using Decorator = Named<
    "collections.abc.Callable[[collections.abc.Callable[..., typing.Any]], "
    "collections.abc.Callable[..., typing.Any]]">;

// Declares that `scope`, a class or a module, holds `name` of the type `type` (a type expression as
// for Named), as `name: type` in a class body or a module would: in scope's __annotations__, from
// which scripts/stubs writes the declaration into the stubs. Nothing checks it at run time.
inline void declare(py::handle scope, const char* name, const char* type) {
    scope.attr("__annotations__")[name] = type;
}

}  // namespace kv::typing

namespace pybind11::detail {

template <py::typing::StringLiteral Text>
struct handle_type_name<kv::typing::Named<Text>> {
    // Escaped as pybind11 escapes its literals: "-", "{" and a few more mark parts of a signature.
    static constexpr auto name = const_name(sanitize_string_literal<Text>().name);
};

}  // namespace pybind11::detail
