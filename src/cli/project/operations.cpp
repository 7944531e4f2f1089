// The dbt operations built on the runners (parse, compile, docs generate) and the choice of the
// nodes an operation runs on.
#include <optional>
#include <string>
#include <vector>

#include "cli/dbt/macros.hpp"
#include "cli/project/internal.hpp"
#include "cli/utils/functions.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

// From dbt 1.5 on, the parse runs in this process through dbt_runner rather than through
// run_dbt_command, and refused_run may answer in its place before anything runs.
DBTRunResult dbt_parse(py::object self) {
    if (!self.attr("dbt1_5").cast<bool>()) {
        py::list command;
        command.append("parse");
        command.append("--write-manifest");
        return self.attr("run_dbt_command")(command, "write_json"_a = true);
    }
    py::list command;
    command.append("parse");
    py::object args = self.attr("generate_run_dbt_command")(command, "write_json"_a = true);
    dbt::macros::remove_leftover_macros(self);
    std::optional<ArtifactWrite> guarded;
    if (auto refused = refused_run(self, args, guarded, true)) return *refused;
    // The runner's tuple is read by position: 0 and 1 are passed on, 2 is the success flag and 3
    // the manifest object.
    py::tuple result;
    {
        utils::functions::SuppressStdoutGuard quiet;
        result = self.attr("dbt_runner")(args);
        quiet.restore();
    }
    bool success = result[2].cast<bool>();
    // Only a successful parse replaces manifest_obj; a failed one keeps the old manifest, and its
    // second element goes through after_failed_run first.
    if (success) {
        self.attr("manifest_obj") = result[3];
        return run_result(result[0], result[1], success);
    }
    return run_result(result[0], after_failed_run(self, *guarded, result[1]), success);
}

// Returns every manifest node key when node_ids is None or empty. A single id comes back as given,
// without ancestors or descendants, whatever the depths. Two or more ids are widened by
// get_ancestors_and_descendants.
NodeIds get_node_list(py::object self, OptionalNodeIds node_ids, Depth predecessor_depth,
                      Depth successor_depth) {
    if (node_ids.is_none() || py::len(node_ids) == 0) {
        py::list keys;
        for (auto key : self.attr("manifest")[py::str("nodes")]) keys.append(key);
        return keys;
    }
    if (py::len(node_ids) == 1) return node_ids;
    return self.attr("get_ancestors_and_descendants")(node_ids, predecessor_depth, successor_depth);
}

DBTRunResult dbt_compile(py::object self, OptionalNodeIds node_ids, bool write_json, bool dbt_cache,
                         Depth predecessor_depth, Depth successor_depth, bool update_manifest,
                         bool prevent_recursion, bool defer) {
    py::list command;
    command.append("compile");
    if (prevent_recursion) command.append("-f");
    // With no ids there is no -s, so dbt compiles everything. Each chosen id is handed on as its
    // bare_name.
    if (!node_ids.is_none() && py::len(node_ids) > 0) {
        command.append("-s");
        for (auto id : self.attr("get_node_list")(node_ids, predecessor_depth, successor_depth))
            command.append(bare_name(id));
    }
    py::tuple result = self.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                                    "dbt_cache"_a = dbt_cache, "defer"_a = defer);
    // The manifest is read again even when the compile failed, because update_manifest is checked
    // without looking at the result.
    if (update_manifest) self.attr("mount_manifest")("force_read"_a = true);
    return result;
}

DBTRunResult dbt_docs_generate(py::object self, bool compile) {
    py::list command;
    command.append("docs");
    command.append("generate");
    // dbt-duckdb 1.8 builds its catalog only after the compile step has opened its environment
    // ("environment requested before creation"), so a DuckDB catalog always compiles first.
    if (!compile && !is_duckdb(self)) command.append("--no-compile");
    return self.attr("run_dbt_command")(command, "write_json"_a = true, "dbt_cache"_a = true);
}

}  // namespace kv::cli::project
