// Run-SQL generation: the run SQL of chosen nodes, each made by a dbt run of that node alone in a
// child process, which is stopped as soon as the node's file is there.
#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/processes.hpp"

namespace kv::cli::project {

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

        // Interrupted while waiting, the child of this node is ended with the call.
        processes::SpawnedProcess child(py::cast(RunSqlChild{command, write_json, dbt_cache}),
                                        py::make_tuple(handed));
        child.wait(time_limit);
        bool found = false;
        double time_count = 0;
        while (true) {
            if (utils::files::is_file(path)) {
                found = true;
                break;
            }
            if (time_count > time_limit) {
                // Still running at the limit: it goes on while the next node's child starts.
                child.leave_running();
                break;
            }
            if (!child.running()) break;
            time_count += time_increment;
            sleep(time_increment);
        }
        // A child not let go has written the node's file or has ended: it is ended and joined.
        child.end();
        outcomes[node_id] = found;
    }
    if (update_manifest) self.attr("mount_manifest")("force_read"_a = true);
    bool all_found = true;
    for (auto item : outcomes.attr("values")()) all_found = all_found && item.cast<bool>();
    return run_result(imports::json().attr("dumps")(outcomes), py::str(""), all_found);
}

}  // namespace kv::cli::project
