// Deep merge of mappings with deepmerge's always_merger: mappings merged recursively, lists
// appended, sets united, any other value replaced by the later one.
#include "cli/utils/dictionaries.hpp"

#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::cli::utils::dictionaries {

py::object merge_dicts(py::args dicts) {
    std::size_t count = dicts.size();
    if (count == 0) return py::dict();
    if (count == 1) return dicts[0];
    py::object later = dicts[count - 1];
    py::object merger = imports::module("deepmerge").attr("always_merger");
    // From the end: each mapping takes in the merge of those after it.
    for (std::size_t i = count - 1; i-- > 0;) later = merger.attr("merge")(dicts[i], later);
    return later;
}

void register_dictionaries(py::module_& m) {
    using Dict = typing::Named<"dict[typing.Any, typing.Any]">;
    m.def("merge_dicts", [](py::Args<Dict> dicts) -> Dict { return merge_dicts(dicts); });
}

}  // namespace kv::cli::utils::dictionaries
