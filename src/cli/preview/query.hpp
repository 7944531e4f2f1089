// Previews of model results (kestrovan.cli.preview.query), and how preview, describe and validate
// run their nodes: here, or in a pool of worker processes that start with dbt loaded.
#pragma once

#include "py/common.hpp"

namespace kv::cli::preview::query {

// Runs `worker` (looked up by name, so a pool can pickle it) for every task, the project first:
// in this process for a single node or a DuckDB project, otherwise in a pool of fresh worker
// processes, each with its own copy of the project. Results come back in task order; an error
// that a node's work raises reaches the caller as it would from this process.
py::list run_per_node(py::object proj, std::size_t node_count, py::object worker, py::list tasks);

// Starts the pool's process server now when `node_count` nodes of `dialect` will go to a pool, so
// that it imports dbt and does dbt's one-time set-up while the caller still reads the project.
void start_pool_server(py::handle dialect, std::size_t node_count);

// In a pool's process server that its starter asked for it (through the environment, which the
// server then forgets): dbt's one-time set-up, done once there instead of in every worker forked
// from it. Does nothing in any other process.
void set_up_pool_server();

// The (node id, SQL text) pairs of the nodes, paired by position up to the shorter list; with no
// list or an empty one, each node's SQL is None, so that its worker asks the project for it.
py::list sql_tasks(py::object node_ids, py::object compiled_sql_list);

// The model's SQL as it stands in the query of a preview or a validation: indented but for its
// quoted text (indent_sql_keeping_quotes in the project's dialect).
std::string wrapped_body(py::object proj, const std::string& sql);

// dbt's output of a preview or a validation, whose query holds `body` from its second line on,
// with the lines that the warehouse's messages name ("LINE 5:" of PostgreSQL and DuckDB) counted
// in the model's own SQL, where they lie in it: its first line is line 1, whatever dbt and the
// wrapper put before it. The caret line under such a line stays under the same character.
// Other output comes back as it is.
py::object with_model_line_numbers(py::object proj, py::object output, const std::string& body);

// Whether the project's loaded manifest has the node id at all: under "nodes", "sources" or
// "disabled". A node the project does not have (a misspelt id) is said so, as lineage says it.
bool project_has_node(py::object proj, py::handle node_id);

py::dict query_preview_parallel_entry(py::object proj, py::object node_ids, py::object limit,
                                      bool recompile, bool defer);

void register_query(py::module_& m);

}  // namespace kv::cli::preview::query
