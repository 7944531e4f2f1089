// Type names for the signatures of the Python interface (the type stubs show them) that check
// nothing at call time: the code that takes an argument converts it as it always has, and a value
// it accepted before is still accepted. pybind11's own typing wrappers are no such names where
// they derive from a concrete class (py::typing::List<T> refuses a tuple): As<T> names T without
// its check, and typed<Signature>(f) registers a function under such types.
#pragma once

#include <pybind11/typing.h>

#include <functional>
#include <type_traits>
#include <utility>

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

// An object whose signature shows T: a pybind11 object type (py::str, py::int_, py::bool_,
// py::float_), a typing wrapper of pybind11 (py::typing::List<...>, py::typing::Optional<...>,
// py::typing::Tuple<...>, ...) or a Named type. The typing wrappers used directly as parameters
// check the argument's Python type (a List refuses a tuple); wrapped in As they only name it.
template <typename T>
class As : public py::object {
    PYBIND11_OBJECT_DEFAULT(As, py::object, detail::any_object)
};

// A sequence of T (a list or a tuple), as collections.abc names it.
template <typename T>
class Sequence : public py::object {
    PYBIND11_OBJECT_DEFAULT(Sequence, py::object, detail::any_object)
};

// Anything at all: a value the caller's data or a library decides.
using Anything = Named<"typing.Any">;

// A JSON object as the json module reads it.
using JsonObject = py::typing::Dict<py::str, Anything>;

// The plain values, named but taken as given: a text the body reads with str(), a number it hands
// to Python, a flag it reads for its truth.
using Text = As<py::str>;
using Int = As<py::int_>;
using Float = As<py::float_>;
using Flag = As<py::bool_>;
template <typename T>
using Optional = As<py::typing::Optional<T>>;
template <typename T>
using List = As<py::typing::List<T>>;
template <typename K, typename V>
using Dict = As<py::typing::Dict<K, V>>;
template <typename... T>
using Tuple = As<py::typing::Tuple<T...>>;

namespace detail {

template <typename Signature>
struct Typed;

template <typename Result, typename... Params>
struct Typed<Result(Params...)> {
    template <typename F>
    static auto wrap(F f) {
        return [f](Params... params) -> Result {
            if constexpr (std::is_void_v<Result>)
                std::invoke(f, std::forward<Params>(params)...);
            else
                return Result(std::invoke(f, std::forward<Params>(params)...));
        };
    }
};

}  // namespace detail

// `f` (a function, a lambda or a member function) as a callable whose signature has the parameter
// and result types of `Signature`, for registration:
// `m.def("name", typed<Text(Project, Optional<py::str>)>(&name), ...)`. The values pass to `f` as
// they came (As and Named are objects); `f` keeps its own C++ types.
template <typename Signature, typename F>
auto typed(F f) {
    return detail::Typed<Signature>::wrap(std::move(f));
}

}  // namespace kv::typing

namespace pybind11::detail {

template <py::typing::StringLiteral Text>
struct handle_type_name<kv::typing::Named<Text>> {
    // Escaped as pybind11 escapes its literals: "-", "{" and a few more mark parts of a signature.
    static constexpr auto name = const_name(sanitize_string_literal<Text>().name);
};

template <typename T>
struct handle_type_name<kv::typing::As<T>> {
    static constexpr auto name = make_caster<T>::name;
};

template <typename T>
struct handle_type_name<kv::typing::Sequence<T>> {
    static constexpr auto name =
        const_name("collections.abc.Sequence[") + make_caster<T>::name + const_name("]");
};

}  // namespace pybind11::detail
