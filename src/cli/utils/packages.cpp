// Rewriting the source files of installed modules by text replacement. Only code that imports a
// rewritten module afresh (a child interpreter) sees the new text: loaded modules are not reloaded.
// Files are replaced atomically, so an interrupted rewrite never leaves a half-written module.
#include "cli/utils/packages.hpp"

#include <string>

#include "cli/utils/files_and_directories.hpp"
#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::cli::utils::packages {

namespace {

std::string lines(const char* a, const char* b, const char* c) {
    return std::string("\n") + a + "\n" + b + "\n" + c + "\n";
}

}  // namespace

py::dict fix_imports(py::object module_dict) {
    py::object import_module = imports::module("importlib").attr("import_module");
    // Every module is imported before anything is read or written.
    py::dict loaded;
    for (auto name : module_dict) loaded[name] = import_module(name);

    py::dict reverse_helper;
    for (auto item : module_dict.attr("items")()) {
        py::object name = item[py::int_(0)];
        py::object module = loaded[name];
        // The source cache tells a rewrite of the same size within one clock tick from the
        // earlier text only by a fresh read.
        py::object file = py::getattr(module, "__file__", py::none());
        if (!file.is_none())
            imports::module("linecache").attr("cache").attr("pop")(file, py::none());
        py::object source = imports::inspect().attr("getsource")(module);
        py::object new_source = source;
        for (auto pair : item[py::int_(1)])
            new_source = new_source.attr("replace")(pair[py::int_(0)], pair[py::int_(1)]);
        py::object spec = py::getattr(module, "__spec__", py::none());
        py::object origin = spec.is_none() ? py::none() : py::getattr(spec, "origin", py::none());
        if (origin.is_none() || py::len(origin) == 0) continue;
        files::write_text_atomic(py::str(origin), py::str(new_source));
        reverse_helper[name] = py::make_tuple(origin, source);
    }
    return reverse_helper;
}

void reverse_fix_imports(py::object reverse_helper) {
    for (auto item : reverse_helper.attr("items")()) {
        py::object entry = item[py::int_(1)];
        std::string path = py::str(entry[py::int_(0)]);
        if (!imports::os_path().attr("lexists")(path).cast<bool>()) continue;
        files::write_text_atomic(path, py::str(entry[py::int_(1)]));
    }
}

void register_packages(py::module_& m) {
    const std::string from =
        lines("            if runner.node.unique_id in self._skipped_children:",
              "                cause = self._skipped_children.pop(runner.node.unique_id)",
              "                runner.do_skip(cause=cause)");
    const std::string to =
        lines("            # if runner.node.unique_id in self._skipped_children:",
              "            #     cause = self._skipped_children.pop(runner.node.unique_id)",
              "            #     runner.do_skip(cause=cause)");
    m.attr("prevent_skipping_on_error_from") = from;
    m.attr("prevent_skpping_on_error_to") = to;
    py::list pairs;
    pairs.append(py::make_tuple(from, to));
    py::dict table;
    table["dbt.task.runnable"] = pairs;
    m.attr("PREVENT_SKIPPING_ON_ERROR") = table;
    // A module table: module name to its (text to find, replacement) pairs, applied in order.
    typing::declare(m, "PREVENT_SKIPPING_ON_ERROR", "dict[str, list[tuple[str, str]]]");
    // The undo record: module name to (its file, the text it held).
    using UndoRecord = typing::Named<"dict[str, tuple[str, str]]">;
    m.def(
        "fix_imports",
        [](typing::Named<"collections.abc.Mapping[str, list[tuple[str, str]]]"> module_dict)
            -> UndoRecord { return fix_imports(module_dict); },
        "module_dict"_a);
    m.def(
        "reverse_fix_imports",
        [](UndoRecord reverse_helper) { reverse_fix_imports(reverse_helper); }, "reverse_helper"_a);
}

}  // namespace kv::cli::utils::packages
