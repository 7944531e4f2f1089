// The slim CI build and its report. The build switches the after project's profile target to the
// pull request's schema for one dbt run; the report reads the run results that run wrote and keeps
// its large pieces within GitHub's comment limit, dropping table rows by severity first.
#include "cli/ci/checks/slim_ci.hpp"

#include <initializer_list>
#include <optional>
#include <string>

#include "cli/dbt/dialect.hpp"
#include "cli/project.hpp"
#include "cli/utils/dataframes.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/numbers.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::checks::slim_ci {

namespace {

constexpr const char* kModule = "kestrovan.cli.ci.checks.slim_ci";

// --- the build -----------------------------------------------------------------------------------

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

// --- the report ----------------------------------------------------------------------------------

py::object run_results_of(py::handle transition) {
    return transition.attr("after").attr("run_results");
}

// None, or an empty document ("{}"), is no run results at all.
bool has_run_results(py::handle run_results) {
    return !run_results.is_none() && kv::truth(run_results);
}

py::object all_emojis() { return imports::module(kModule).attr("ALL_EMOJIS"); }

const char* status_mark(py::handle status) {
    if (py::isinstance<py::str>(status)) {
        std::string text = py::str(status);
        if (text == "success" || text == "pass") return SUCCESS_EMOJI;
        if (text == "fail" || text == "error") return ERROR_EMOJI;
    }
    return WARNING_EMOJI;
}

py::list table_columns() {
    py::list columns;
    for (const char* name : {" ", "status", "type", "name", "seconds", "message", "failures"})
        columns.append(name);
    return columns;
}

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* item : items) out.append(item);
    return out;
}

std::string run_time_text(py::handle elapsed_time) {
    return str_of(
        utils::numbers::adjusted_round(py::reinterpret_borrow<py::object>(elapsed_time), 1));
}

}  // namespace

py::tuple run_slim_ci(py::object transition, py::object ci_schema, bool retry) {
    if (ci_schema.is_none()) err::value_error("ci_schema argument is required");
    check_schema_quotable(ci_schema);
    py::object after = transition.attr("after");
    // The name the warehouse keeps whole; the schema drop of the CI flow fits it the same way.
    py::str schema(dbt::dialect::fit_schema_name(str_of(ci_schema), after.attr("dialect")));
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

bool get_slim_ci_success(py::object transition) {
    py::object run_results = run_results_of(transition);
    if (!has_run_results(run_results)) return false;
    bool all = true;
    // Every record is read, so a record without a status fails even after a failed one.
    for (auto record : run_results[py::str("results")]) {
        py::object status = record[py::str("status")];
        bool ok = py::isinstance<py::str>(status) &&
                  (str_of(status) == "success" || str_of(status) == "pass");
        all = all && ok;
    }
    return all;
}

std::string get_slim_ci_summary_table(py::object transition, py::object include) {
    if (include.is_none()) include = all_emojis();
    py::object run_results = run_results_of(transition);
    if (run_results.is_none()) err::value_error("dbt wrote no run results for this build");
    py::object results = run_results[py::str("results")];
    py::object pandas = imports::pandas();
    if (py::len(results) == 0)
        return utils::dataframes::generate_html_table(
            pandas.attr("DataFrame")("columns"_a = table_columns()), false);

    py::object df = pandas.attr("DataFrame").attr("from_records")(results);
    // A second reference: pandas reads a singly held frame changed in place as chained assignment
    // and warns (see fix_multiline_df_cells).
    py::object held = df;
    df.attr("drop")("columns"_a = text_list({"timing", "thread_id", "adapter_response"}),
                    "inplace"_a = true);
    py::dict renamed;
    renamed["execution_time"] = "seconds";
    df.attr("rename")("columns"_a = renamed, "inplace"_a = true);

    py::list types, names, marks;
    for (auto unique_id : df[py::str("unique_id")]) {
        py::list parts = py::str(unique_id).attr("split")(".");
        types.append(parts[py::int_(0)]);
        names.append(parts[py::int_(2)]);
    }
    df[py::str("type")] = types;
    df[py::str("name")] = names;
    df[py::str("seconds")] = df[py::str("seconds")].attr("apply")(
        imports::module("kestrovan.cli.utils.numbers").attr("adjusted_round"));
    for (auto status : df[py::str("status")]) marks.append(status_mark(status));
    df[py::str(" ")] = marks;

    py::object table = df[table_columns()];
    py::object kept = table[table[py::str(" ")].attr("isin")(include)].attr("copy")();
    return utils::dataframes::generate_html_table(kept, false);
}

std::string slim_ci_details_helper(py::object transition, const std::string& key, py::object name,
                                   bool tabular, double cur_len) {
    py::object entry = run_results_of(transition)[py::str(key)];
    py::object pandas = imports::pandas();
    std::string body;
    if (!tabular) {
        body = "```yaml\n" + str_of(imports::json().attr("dumps")(entry, "indent"_a = 4)) + "\n```";
    } else if (py::isinstance<py::list>(entry)) {
        body = utils::dataframes::generate_html_table(
            pandas.attr("DataFrame").attr("from_records")(entry), false);
    } else {
        py::list one;
        one.append(entry);
        py::object table = pandas.attr("DataFrame").attr("from_records")(one).attr("transpose")();
        py::object held = table;  // as in the summary table: no chained-assignment warning
        py::dict renamed;
        renamed[py::int_(0)] = "value";
        table.attr("rename")("columns"_a = renamed, "inplace"_a = true);
        body = utils::dataframes::generate_html_table(table, true);
    }
    if (cur_len + static_cast<double>(utils::strings::char_count(body)) >
        static_cast<double>(MAX_GITHUB_COMMENT_LENGTH))
        body = FULL_TRUNCATE_MSG;
    py::str label(utils::strings::has_text(name) ? str_of(name) : key);
    return "<details><summary>" + str_of(label.attr("capitalize")()) + "</summary>\n" + body +
           "</details>\n";
}

std::string get_slim_ci_summary(py::object transition, bool append_details) {
    py::object run_results = run_results_of(transition);
    if (!has_run_results(run_results)) return NO_RUN_RESULTS_REPORT;
    bool success = get_slim_ci_success(transition);
    std::string report = success ? "> [!Note]\n" : "> [!Warning]\n";
    report += "> - Run ";
    report += success ? "succeeded" : "failed";
    report += " in " + run_time_text(run_results[py::str("elapsed_time")]) + " seconds\n\n";
    report += " ### Summary\n";

    std::string table;
    if (py::len(run_results[py::str("results")]) == 0) {
        table = NOTHING_TO_BUILD_MSG;
    } else {
        // Rungs: every row, then the rows without a success mark, then the error rows alone.
        py::list marks = all_emojis();
        bool fitted = false;
        for (std::size_t i = 0; i < marks.size() && !fitted; ++i) {
            py::list include;
            for (std::size_t j = i; j < marks.size(); ++j) include.append(marks[j]);
            std::string text = get_slim_ci_summary_table(transition, include);
            if (i > 0)
                text += std::string("\n") + TRUNCATE_NOTIFICATION_HELPER + PARTIAL_TRUNCATE_MSG;
            if (utils::strings::char_count(text) <= MAX_GITHUB_COMMENT_LENGTH) {
                table = text;
                fitted = true;
            }
        }
        if (!fitted) table = std::string(TRUNCATE_NOTIFICATION_HELPER) + FULL_TRUNCATE_MSG;
    }
    report += table;
    if (!append_details) return report;

    report += "\n\n ### Details\n";
    auto length = [&report] { return static_cast<double>(utils::strings::char_count(report)); };
    report += slim_ci_details_helper(transition, "metadata", py::none(), true, length());
    report += slim_ci_details_helper(transition, "args", py::str("arguments"), true, length());
    report += slim_ci_details_helper(transition, "results", py::str("run results"), true, length());
    return report;
}

void register_slim_ci(py::module_& m) {
    m.attr("SUCCESS_EMOJI") = SUCCESS_EMOJI;
    m.attr("WARNING_EMOJI") = WARNING_EMOJI;
    m.attr("ERROR_EMOJI") = ERROR_EMOJI;
    py::list all;
    for (const char* mark : {SUCCESS_EMOJI, WARNING_EMOJI, ERROR_EMOJI}) all.append(mark);
    m.attr("ALL_EMOJIS") = all;
    m.attr("MAX_GITHUB_COMMENT_LENGTH") = MAX_GITHUB_COMMENT_LENGTH;
    m.attr("FULL_TRUNCATE_MSG") = FULL_TRUNCATE_MSG;
    m.attr("PARTIAL_TRUNCATE_MSG") = PARTIAL_TRUNCATE_MSG;
    m.attr("TRUNCATE_NOTIFICATION_HELPER") = TRUNCATE_NOTIFICATION_HELPER;
    m.attr("NOTHING_TO_BUILD_MSG") = NOTHING_TO_BUILD_MSG;
    m.attr("NO_RUN_RESULTS_REPORT") = NO_RUN_RESULTS_REPORT;

    m.def("run_slim_ci", &run_slim_ci, "transition"_a, "ci_schema"_a, "retry"_a = true);
    m.def("get_slim_ci_success", &get_slim_ci_success, "transition"_a);
    m.def("get_slim_ci_summary", &get_slim_ci_summary, "transition"_a, "append_details"_a = true);
    m.def("get_slim_ci_summary_table", &get_slim_ci_summary_table, "transition"_a,
          "include"_a = all);
    m.def(
        "slim_ci_details_helper",
        [](py::object transition, const std::string& key, py::object name, bool tabular,
           py::object cur_len) {
            return slim_ci_details_helper(transition, key, name, tabular,
                                          py::float_(cur_len).cast<double>());
        },
        "transition"_a, "key"_a, "name"_a = py::none(), "tabular"_a = true,
        "cur_len"_a = 10000000000.0);
}

}  // namespace kv::cli::ci::checks::slim_ci
