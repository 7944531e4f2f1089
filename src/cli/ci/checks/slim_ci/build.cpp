// The slim CI build: the after project gets a profile whose target is the pull request's schema
// for one dbt run, which builds the changes (or retries the earlier run) there.
#include <optional>
#include <set>
#include <string>

#include "cli/ci/checks/slim_ci/internal.hpp"
#include "cli/dbt/dialect.hpp"
#include "cli/project.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::checks::slim_ci {

namespace {

// Characters that identifier quoting cannot carry: a quote of any kind or a backslash ends or
// escapes the quoted name (and the string literals some adapters build from schema names), a
// semicolon ends the statement where an adapter does not quote schemas, and control characters
// have no place in a name. Everything else, hyphens, dots and upper case included, goes to dbt as
// given.
void check_schema_quotable(py::handle ci_schema) {
    std::string name = str_of(ci_schema);
    for (unsigned char c : name) {
        if (c == '"' || c == '\'' || c == '`' || c == '\\' || c == ';' || c < 0x20 || c == 0x7f)
            err::value_error("The schema name " + str_of(py::repr(ci_schema)) +
                             " holds a quote, backslash, semicolon or control character, which "
                             "cannot be used in a schema name");
    }
}

}  // namespace

// The schema patch of the profile target, every key set to `ci_schema`. A key without alternatives
// is added when the target lacks it: a target without "schema" (usual for DuckDB) would otherwise
// build the pull request into the target's default schema, over the base state's relations.
py::object schema_patch_table(py::handle ci_schema) {
    py::object table = imports::copy().attr("deepcopy")(
        imports::module("kestrovan.cli.dbt.profile_helpers").attr("SCHEMA_HELPER"));
    for (auto entries : table.attr("values")()) {
        for (auto entry : entries.attr("values")()) {
            entry["value"] = ci_schema;
            if (!entry.contains("alternative_keys")) entry["add_if_missing"] = true;
        }
    }
    return table;
}

namespace {

std::optional<std::string> file_bytes(const std::string& path) {
    if (!utils::files::is_file(path)) return std::nullopt;
    return std::string(
        utils::files::read_regular_file(py::str(path), utils::files::kMaxArtifactBytes));
}

py::tuple build_once(py::object transition, py::object after, bool retry) {
    std::string results_path = str_of(after.attr("run_results_path"));
    // An earlier run that built nothing (no results, or an empty list) leaves nothing to retry:
    // dbt retry would answer that it found no previous run, so the normal build runs instead.
    py::object prior = py::getattr(after, "run_results", py::none());
    bool has_prior = py::isinstance<py::dict>(prior) &&
                     kv::truth(py::reinterpret_borrow<py::dict>(prior).attr("get")("results"));
    bool retrying = has_prior && after.attr("dbt1_6").cast<bool>() && retry;

    py::list command;
    py::tuple result;
    if (retrying) {
        // dbt retry reads the earlier run's results from the target directory: they stay until
        // dbt replaces them, and go when it did not, so that they never pass for this run's.
        std::optional<std::string> earlier = file_bytes(results_path);
        command.append("retry");
        result = after.attr("run_dbt_command")(command, "write_json"_a = true);
        if (earlier && file_bytes(results_path) == earlier)
            utils::files::remove_if_exists(results_path);
        return result;
    }
    // A build never reads an earlier run_results.json: drop it first, so that a run that stops
    // before writing its own leaves none behind.
    utils::files::remove_if_exists(results_path);
    command.append("build");
    if (transition.attr("defer").cast<bool>()) {
        command.append("-s");
        command.append("state:modified+");
        return after.attr("run_dbt_command")(command, "write_json"_a = true, "defer"_a = true);
    }
    return after.attr("run_dbt_command")(command, "write_json"_a = true);
}

}  // namespace

py::tuple run_slim_ci(py::object transition, py::object ci_schema, bool retry) {
    if (ci_schema.is_none()) err::value_error("ci_schema argument is required");
    check_schema_quotable(ci_schema);
    py::object after = transition.attr("after");
    py::object dialect = after.attr("dialect");
    // Where names are limited, the project's custom schemas decide how much room the CI schema
    // leaves; parsing for them is the price, paid only there.
    std::set<std::string> customs;
    if (dbt::dialect::schema_name_limit(dialect) > 0)
        customs = custom_schemas(relation_nodes(parsed_for_ci(after, ci_schema)));
    std::optional<std::string> fitted = fitted_ci_schema(str_of(ci_schema), dialect, customs);
    if (!fitted)
        err::value_error("Cannot build into the schemas derived from the CI schema " +
                         str_of(py::repr(ci_schema)) + ": the custom schema " +
                         str_of(py::repr(py::str(*longest(customs)))) +
                         " leaves no room for it within the limit of " +
                         std::to_string(dbt::dialect::schema_name_limit(dialect)) +
                         " bytes for schema names on " + str_of(dialect));
    py::str schema(*fitted);
    py::object inner = py::cpp_function(
        [transition, retry](py::object after_project) -> py::tuple {
            return build_once(transition, after_project, retry);
        },
        py::name("slim_ci_build"), "after_project"_a);
    // The patch writes the user's profile back on every way out of the run, an interrupt included.
    py::object wrapped =
        project::DBTProject().attr("patch_profile_temporarily")(schema_patch_table(schema))(inner);
    py::tuple result = wrapped(after);
    after.attr("get_run_results")();
    return result;
}

}  // namespace kv::cli::ci::checks::slim_ci
