// Signature-only types for the Python interface: a parameter or result that the C++ side takes or
// gives as any object, while its signature, and with it the type stubs, names the type a caller
// passes or gets. Nothing is checked or converted at call time, so a value that the body accepted
// before (a tuple for a list, 0 or 1 for a flag, a path object for a text) is still accepted.
#pragma once

#include <pybind11/typing.h>

#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py/common.hpp"

namespace kv::hints {

namespace detail {

// Every object passes the check: the body takes what it is given.
inline int any_object(PyObject*) { return 1; }

// The characters that pybind11 reads as markers in a signature's type text.
constexpr bool plain_type_text(std::string_view text) {
    return text.find_first_of("!@%{}") == std::string_view::npos;
}

}  // namespace detail

// An object whose signature shows T: a pybind11 object type (py::str, py::int_, py::bool_,
// py::float_), a typing wrapper of pybind11 (py::typing::List<...>, py::typing::Optional<...>,
// py::typing::Tuple<...>, ...) or a Named type. The typing wrappers used directly as parameters
// check the argument's Python type (a List refuses a tuple); wrapped in As they only name it.
template <typename T>
class As : public py::object {
    PYBIND11_OBJECT_DEFAULT(As, py::object, detail::any_object)
};

// A Python type by its importable dotted name ("os.PathLike[str]", a library's class, a class of
// this package), for use inside As and the typing wrappers.
template <py::typing::StringLiteral Name>
class Named : public py::object {
    static_assert(detail::plain_type_text(Name.name), "a marker character in a type name");
    PYBIND11_OBJECT_DEFAULT(Named, py::object, detail::any_object)
};

// A sequence of T (a list or a tuple), as collections.abc names it.
template <typename T>
class Sequence : public py::object {
    PYBIND11_OBJECT_DEFAULT(Sequence, py::object, detail::any_object)
};

// Anything at all: a value the caller's data or a library decides.
using Anything = Named<"typing.Any">;

// A path as text or as a path object (what os.fspath takes).
using PathText = py::typing::Union<py::str, Named<"os.PathLike[str]">>;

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

}  // namespace kv::hints

namespace pybind11::detail {

template <typename T>
struct handle_type_name<kv::hints::As<T>> {
    static constexpr auto name = make_caster<T>::name;
};

template <typename T>
struct handle_type_name<kv::hints::Sequence<T>> {
    static constexpr auto name =
        const_name("collections.abc.Sequence[") + make_caster<T>::name + const_name("]");
};

template <typing::StringLiteral Name>
struct handle_type_name<kv::hints::Named<Name>> {
    static constexpr auto name = const_name(Name.name);
};

}  // namespace pybind11::detail
