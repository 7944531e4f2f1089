// The slim CI build of a pull request into its own schema, deferring to the base state, and its
// report as GitHub-flavoured Markdown with HTML tables (kestrovan.cli.ci.checks.slim_ci).
#pragma once

#include <cstddef>
#include <string>

#include "py/common.hpp"

namespace kv::cli::ci::checks::slim_ci {

// Status marks: HTML character references, shown as symbols because the tables are not escaped.
inline constexpr const char* SUCCESS_EMOJI = "&#9989;";
inline constexpr const char* WARNING_EMOJI = "&#128312;";
inline constexpr const char* ERROR_EMOJI = "&#10060;";
// The length allowed for the summary table and for each details section's body: characters (code
// points) for a comment, UTF-8 bytes for a check run's output.
inline constexpr std::size_t MAX_GITHUB_COMMENT_LENGTH = 65000;
inline constexpr const char* FULL_TRUNCATE_MSG = "Not included due to GitHub's character limit.\n";
inline constexpr const char* PARTIAL_TRUNCATE_MSG =
    "Some portions not included due to GitHub's character limit.";
inline constexpr const char* TRUNCATE_NOTIFICATION_HELPER = "> [!IMPORTANT]\n > ";
// In place of the summary table when the run built nothing (no node differs from the base state).
inline constexpr const char* NOTHING_TO_BUILD_MSG =
    "Nothing to build: no dbt node was selected for this run.";
// The whole report when dbt wrote no run results for the build (it stopped before running nodes).
inline constexpr const char* NO_RUN_RESULTS_REPORT =
    "> [!Warning]\n> - Run failed: dbt wrote no run results for this build.\n";

// Python: run_slim_ci(transition, ci_schema, retry=True) -> (stdout, stderr, success).
// Builds the after project of `transition` into the schema `ci_schema` (written into a private copy
// of the profile for the length of the run; the user's profiles.yml is never written): dbt retry
// of the earlier run when one was loaded, the project is on dbt 1.6 or later and `retry` holds;
// else "build -s state:modified+" deferring to the base state; else a plain "build". Where the
// warehouse limits the length of schema names, the name is shortened so that it and every schema
// dbt derives from it for the project's custom schemas (`+schema:`) fit; a custom schema that
// leaves no room is refused before anything is built. Afterwards the after project's
// `run_results` member holds this run's results, or None when dbt wrote none (an earlier run's
// file is never taken for them).
py::tuple run_slim_ci(py::object transition, py::object ci_schema, bool retry = true);

// Python: delete_ci_schemas(proj, ci_schema) -> (stdout, stderr, success).
// Drops every schema that the slim CI build of `proj` into `ci_schema` built into: the CI schema
// as the build named it and those that the project's manifest (in its target directory) says dbt
// derived from it. Never a schema found by matching names in the warehouse. A derived name that
// cannot be dropped safely (not only letters, digits and underscores) is left and named in stderr,
// with success false.
py::tuple delete_ci_schemas(py::object proj, py::object ci_schema);

// Python: get_slim_ci_success(transition) -> bool. True when every result's status is "success" or
// "pass" (an empty list too); False when the loaded run results are None.
bool get_slim_ci_success(py::object transition);

// Python: get_slim_ci_summary(transition, append_details=True, in_bytes=False) -> str. The limits
// count characters, as GitHub does for a comment; with `in_bytes` they count UTF-8 bytes, as it
// does for a check run's output, so that names in other scripts leave the report within both.
std::string get_slim_ci_summary(py::object transition, bool append_details = true,
                                bool in_bytes = false);

// Python: get_slim_ci_summary_table(transition, include=ALL_EMOJIS) -> str. `include` None means
// every mark.
std::string get_slim_ci_summary_table(py::object transition, py::object include = py::none());

// Python: slim_ci_details_helper(transition, key, name=None, tabular=True, cur_len=1e10) -> str.
std::string slim_ci_details_helper(py::object transition, const std::string& key,
                                   py::object name = py::none(), bool tabular = true,
                                   double cur_len = 10000000000.0);

void register_slim_ci(py::module_& m);

}  // namespace kv::cli::ci::checks::slim_ci
