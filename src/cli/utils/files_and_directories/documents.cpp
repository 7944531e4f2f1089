// JSON artifact files loaded and saved whole, and the syntax errors of JSON and YAML text raised
// again naming the file they came from.
#include "cli/utils/files_and_directories/internal.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::utils::files {

namespace {

// " at line L, column C" of a parser's mark (counted from 0), or nothing without one.
std::string at_mark(py::handle mark) {
    if (mark.is_none()) return "";
    return " at line " + std::to_string(mark.attr("line").cast<long long>() + 1) + ", column " +
           std::to_string(mark.attr("column").cast<long long>() + 1);
}

}  // namespace

// ruamel.yaml's YAML object holds the state of the document it is reading or writing (a failed
// dump leaves some of it behind, spoiling later dumps), so each read or write makes its own.
py::object new_yaml() {
    py::object yaml = imports::ruamel_yaml().attr("YAML")();
    yaml.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    return yaml;
}

py::object parse_yaml(py::handle reader, py::handle text, py::handle path) {
    try {
        return reader.attr("load")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(imports::ruamel_yaml().attr("YAMLError"))) throw;
        py::object error = e.value();
        py::object problem = py::getattr(error, "problem", py::none());
        std::string what;
        if (problem.is_none()) {
            // No place known: the parser's own words, on one line.
            what = str_of(py::str(" ").attr("join")(py::str(error).attr("split")()));
        } else {
            what = str_of(problem) + at_mark(py::getattr(error, "problem_mark", py::none()));
            py::object context = py::getattr(error, "context", py::none());
            if (!context.is_none())
                what += " (" + str_of(context) +
                        at_mark(py::getattr(error, "context_mark", py::none())) + ")";
        }
        err::raise_from(e, PyExc_ValueError, shown_path(path) + " is not valid YAML: " + what);
    }
}

py::object load_orjson(py::handle path) {
    py::bytes raw = read_regular_file(path, kMaxArtifactBytes);
    try {
        return imports::orjson().attr("loads")(raw);
    } catch (py::error_already_set& e) {
        raise_if_out_of_memory(e, path);
        throw;
    }
}

void raise_json_error_with(const py::error_already_set& e, const std::string& prefix) {
    py::object original = e.value();
    py::handle type = py::type::handle_of(original);
    py::object error =
        type(prefix + str_of(original.attr("msg")), original.attr("doc"), original.attr("pos"));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

void save_orjson(py::handle path, py::handle contents, AtLink at_link) {
    // Serialise first: a value orjson refuses leaves the existing file untouched.
    py::bytes encoded = imports::orjson().attr("dumps")(contents);
    // The file-system form of the name: bytes and path objects name files as well as text does,
    // and a name that is no valid UTF-8 reaches the system unchanged.
    std::string target = py::bytes(imports::os().attr("fsencode")(path));
    write_text_atomic(target, encoded, "", at_link);
}

}  // namespace kv::cli::utils::files
