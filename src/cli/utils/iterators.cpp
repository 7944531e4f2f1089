// Helpers over lists and iterators.
#include "cli/utils/iterators.hpp"

#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::cli::utils::iterators {

py::list get_values_after(py::object lst, py::object text) {
    py::list items(lst);
    std::size_t count = items.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Python's `in`: a part of a text, a member of a collection; a number cannot be searched.
        int found = PySequence_Contains(py::object(items[i]).ptr(), text.ptr());
        // PySequence_Contains returns -1 when the test fails, for example on a number, and the
        // pending Python exception is rethrown to the caller.
        if (found < 0) throw py::error_already_set();
        if (found == 1) {
            py::list after;
            // For ["-s", "a", "b"] with text "s", index 0 matches and ["a", "b"] comes back.
            for (std::size_t j = i + 1; j < count; ++j) after.append(items[j]);
            return after;
        }
    }
    // An empty list or one with no match gives a new empty list.
    return py::list();
}

bool has_multiple_elements(py::object iterator) {
    py::tuple split = imports::module("itertools").attr("tee")(iterator);
    py::object ahead = split[1];
    // next() with a None default skips the first element, so an empty iterator does not raise and
    // gives false.
    imports::builtins().attr("next")(ahead, py::none());
    for (auto item : ahead) {
        // Truthiness decides, not count: for [1, 0, "x"] the 0 is skipped and "x" returns true,
        // while [1, 0] gives false.
        if (py::bool_(py::reinterpret_borrow<py::object>(item))) return true;
    }
    return false;
}

void register_iterators(py::module_& m) {
    m.def(
        "get_values_after",
        [](typing::Named<"list[typing.Any]"> lst, typing::Named<"str"> text)
            -> typing::Named<"list[typing.Any]"> { return get_values_after(lst, text); },
        "lst"_a, "text"_a);
    m.def(
        "has_multiple_elements",
        [](typing::Named<"collections.abc.Iterator[typing.Any]"> iterator) {
            return has_multiple_elements(iterator);
        },
        "iterator"_a);
}

}  // namespace kv::cli::utils::iterators
