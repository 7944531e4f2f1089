// The compiled and run SQL of a project's nodes, and the generation of run SQL in child
// processes.
#include "cli/lib/errors.hpp"
#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

// --- compiled and run SQL -----------------------------------------------------------------------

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

// --- run-SQL generation ----------------------------------------------------------------------

DBTRunResult generate_run_sql_files(py::object self, OptionalNodeIds node_ids, bool write_json,
                                    bool dbt_cache, Depth predecessor_depth, Depth successor_depth,
                                    bool update_manifest, bool prevent_recursion, double time_limit,
                                    double time_increment) {
    self.attr("mount_manifest")("force_run"_a = true);
    py::list base;
    base.append("run");
    if (prevent_recursion) base.append("-f");
    py::list node_list;
    if (!node_ids.is_none() && py::len(node_ids) > 0) {
        node_list =
            py::list(self.attr("get_node_list")(node_ids, predecessor_depth, successor_depth));
    } else {
        for (auto key : self.attr("manifest")[py::str("nodes")]) node_list.append(key);
    }

    // dbt's parsed manifest does not survive the trip into a fresh interpreter (its node lookups
    // break when unpickled), so the children get a copy without it and their dbt parses afresh.
    py::object handed = imports::copy().attr("copy")(self);
    if (py::hasattr(handed, "manifest_obj")) py::delattr(handed, "manifest_obj");
    py::object context = imports::module("multiprocessing").attr("get_context")("spawn");
    py::object sleep = imports::time().attr("sleep");
    py::dict outcomes;
    for (auto node : node_list) {
        py::object node_id = py::reinterpret_borrow<py::object>(node);
        py::object found_path = self.attr("get_compiled_sql_path")(node_id, "get_run_sql"_a = true);
        if (found_path.is_none()) err::exception("Node not found: " + str_of(node_id));
        std::string path = py::str(found_path);
        if (utils::files::is_file(path)) imports::os().attr("remove")(path);
        py::list command;
        for (auto word : base) command.append(word);
        command.append("-s");
        command.append(bare_name(node_id));

        py::object child = context.attr("Process")(
            "target"_a = py::cast(RunSqlChild{command, write_json, dbt_cache}),
            "args"_a = py::make_tuple(handed));
        child.attr("start")();
        bool found = false;
        try {
            child.attr("join")(time_limit);
            double time_count = 0;
            while (true) {
                if (utils::files::is_file(path)) {
                    child.attr("terminate")();
                    found = true;
                    break;
                }
                if (time_count > time_limit) break;
                if (!child.attr("is_alive")().cast<bool>()) break;
                time_count += time_increment;
                sleep(time_increment);
            }
        } catch (...) {
            // Interrupted while waiting: the child of this node does not outlive the call.
            child.attr("terminate")();
            throw;
        }
        outcomes[node_id] = found;
    }
    if (update_manifest) self.attr("mount_manifest")("force_read"_a = true);
    bool all_found = true;
    for (auto item : outcomes.attr("values")()) all_found = all_found && item.cast<bool>();
    return run_result(imports::json().attr("dumps")(outcomes), py::str(""), all_found);
}

}  // namespace kv::cli::project
