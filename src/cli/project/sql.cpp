// The compiled and run SQL of a project's nodes: where each node's file is, and its text, made
// first when it is missing.
#include "cli/lib/errors.hpp"
#include "cli/project/internal.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

std::string bare_name(py::handle node_id) {
    std::string id = py::str(node_id);
    auto dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(dot + 1);
}

namespace {

void record_problem(py::object self, py::object errors, py::object node_id,
                    const std::string& message) {
    if (errors.is_none()) return;
    errors.attr("append")(
        lib::errors::make_error(node_id, "FILE_NOT_FOUND", py::str(message), self.attr("dialect")));
}

// The manifest record of a node: its entry under "nodes", else its first disabled entry.
py::object node_record(py::object manifest, py::object node_id) {
    py::object nodes = manifest[py::str("nodes")];
    if (nodes.contains(node_id)) return nodes[node_id];
    py::object disabled = manifest.attr("get")("disabled");
    if (!disabled.is_none() && disabled.contains(node_id)) {
        py::object entries = disabled[node_id];
        if (py::len(entries) > 0) return entries[py::int_(0)];
    }
    return py::none();
}

}  // namespace

// Whether compiling could give the node SQL: seeds and sources have none, dbt never writes the
// compiled SQL of a snapshot (a compile would only rewrite the target's summaries), and no node
// whose record says its code is empty has any.
bool has_sql_to_compile(py::object self, Text node_id) {
    py::object record = node_record(self.attr("manifest"), node_id);
    if (record.is_none()) return false;
    std::string type = py::str(record.attr("get")("resource_type", ""));
    if (type == "seed" || type == "source" || type == "snapshot") return false;
    py::object code = record.attr("get")("raw_code", record.attr("get")("raw_sql"));
    return code.is_none() || py::len(py::str(code)) > 0;
}

OptionalText get_compiled_sql_path(py::object self, Text node_id, bool force_read,
                                   ProblemList errors, bool get_run_sql) {
    self.attr("mount_manifest")("force_read"_a = force_read);
    py::object record = node_record(self.attr("manifest"), node_id);
    if (record.is_none()) {
        record_problem(self, errors, node_id, "Node not found: " + bare_name(node_id));
        return py::none();
    }
    py::list parts = py::str(node_id).attr("split")(".");
    py::object base = self.attr(get_run_sql ? "run_sql_path" : "compiled_sql_path");
    std::string path =
        join(py::str(join(base, parts[1])), py::object(record[py::str("original_file_path")]));
    return py::str(path);
}

OptionalText get_compiled_sql(py::object self, Text node_id, bool force_read, ProblemList errors,
                              bool get_run_sql, bool defer, bool run_if_necessary) {
    py::object path = self.attr("get_compiled_sql_path")(node_id, force_read, errors, get_run_sql);
    if (path.is_none()) return py::none();
    bool yaml_folder = is_schema_yaml_folder(str_of(path));
    try {
        if (!path_exists(str_of(path)) || yaml_folder || defer) {
            if (get_run_sql) {
                self.attr("generate_run_sql_files")();
            } else if (run_if_necessary && has_sql_to_compile(self, node_id)) {
                py::list one;
                one.append(node_id);
                self.attr("dbt_compile")(one, "write_json"_a = true, "dbt_cache"_a = false,
                                         "update_manifest"_a = defer, "defer"_a = defer);
            }
        }
        return py::str(read_text(str_of(path)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) &&
            !(yaml_folder && e.matches(PyExc_IsADirectoryError)))
            throw;
        record_problem(self, errors, node_id,
                       (get_run_sql ? "Run SQL not found for " : "Compiled SQL not found for ") +
                           bare_name(node_id));
        return py::none();
    }
}

}  // namespace kv::cli::project
