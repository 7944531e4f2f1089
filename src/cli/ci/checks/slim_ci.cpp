// The slim CI build, the drop of the schemas it built into, and its report. The build gives the
// after project a profile whose target is the pull request's schema for one dbt run; the report
// reads the run results that run wrote and keeps its large pieces within GitHub's comment limit,
// dropping table rows by severity first.
#include "cli/ci/checks/slim_ci.hpp"

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/dbt/dialect.hpp"
#include "cli/dbt/utils.hpp"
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

// --- the schemas dbt derives from the CI schema --------------------------------------------------

// Whether a manifest node makes a relation in a schema that dbt names through the project's
// generate_schema_name: models that are not ephemeral, seeds, tests that store their failures, and
// snapshots without an absolute target_schema.
bool builds_relation(py::handle node) {
    if (!py::isinstance<py::dict>(node)) return false;
    py::object config = node.attr("get")("config");
    py::dict settings = py::isinstance<py::dict>(config) ? py::dict(config) : py::dict();
    std::string type = str_of(node.attr("get")("resource_type", ""));
    if (type == "model") return str_of(settings.attr("get")("materialized", "")) != "ephemeral";
    if (type == "seed") return true;
    if (type == "snapshot") return !truth(settings.attr("get")("target_schema"));
    if (type == "test") {
        std::string stored_as = str_of(settings.attr("get")("store_failures_as", ""));
        return truth(settings.attr("get")("store_failures")) || stored_as == "table" ||
               stored_as == "view";
    }
    return false;
}

// The manifest's nodes that make a relation; none without a manifest.
std::vector<py::object> relation_nodes(py::handle manifest) {
    std::vector<py::object> out;
    if (!py::isinstance<py::dict>(manifest)) return out;
    py::object nodes = manifest.attr("get")("nodes");
    if (!py::isinstance<py::dict>(nodes)) return out;
    for (auto item : py::dict(nodes))
        if (builds_relation(item.second))
            out.push_back(py::reinterpret_borrow<py::object>(item.second));
    return out;
}

// A node's custom schema as dbt's default generate_schema_name appends it to the target schema
// (trimmed); none when the node has none.
std::optional<std::string> custom_schema(py::handle node) {
    py::object config = node.attr("get")("config");
    if (!py::isinstance<py::dict>(config)) return std::nullopt;
    py::object schema = config.attr("get")("schema");
    if (schema.is_none()) return std::nullopt;
    return str_of(py::str(schema).attr("strip")());
}

std::set<std::string> custom_schemas(const std::vector<py::object>& nodes) {
    std::set<std::string> out;
    for (const py::object& node : nodes)
        if (auto custom = custom_schema(node)) out.insert(*custom);
    return out;
}

// The custom schema that needs the most room after the CI schema (in UTF-8 bytes; the first in
// order among equals), if any.
std::optional<std::string> longest(const std::set<std::string>& customs) {
    std::optional<std::string> out;
    for (const std::string& custom : customs)
        if (!out || custom.size() > out->size()) out = custom;
    return out;
}

// The CI schema as the build names it, so that it and every "<it>_<custom schema>" fit the
// warehouse's limit; empty when a custom schema leaves no room. The build and the drop both take
// it from here, with the custom schemas of the same project.
std::optional<std::string> fitted_ci_schema(const std::string& ci_schema, py::handle dialect,
                                            const std::set<std::string>& customs) {
    std::optional<std::string> widest = longest(customs);
    std::size_t reserve = widest ? widest->size() + 1 : 0;
    return dbt::dialect::fit_schema_name(ci_schema, dialect, reserve);
}

// The pull-request project parsed with the profile of the CI schema, for its custom schemas: the
// manifest, or None when dbt could not parse the project (the build then reports why).
py::object parsed_for_ci(py::object after, py::handle ci_schema) {
    py::object parse = py::cpp_function(
        [](py::object after_project) -> py::object {
            py::tuple run = after_project.attr("dbt_parse")();
            if (!run[2].cast<bool>()) return py::none();
            after_project.attr("mount_manifest")("force_read"_a = true);
            return after_project.attr("manifest");
        },
        py::name("slim_ci_parse"), "after_project"_a);
    return project::DBTProject().attr("patch_profile_temporarily")(schema_patch_table(ci_schema))(
        parse)(after);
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

// Text from the project or the warehouse (node names, paths, messages) as it enters the report,
// which GitHub renders as HTML and Markdown and whose tables are written unescaped for the marks'
// sake: "&", "<" and ">" as character references, so that the text makes no tag or reference of
// its own; "[" and "]" too, so that it makes no Markdown link or image; and a word joiner after
// every "@", since GitHub makes a mention of "@name" wherever the rendered text shows one.
std::string escaped_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '[':
                out += "&#91;";
                break;
            case ']':
                out += "&#93;";
                break;
            case '@':
                out += "@\xE2\x81\xA0";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// `value` with every text in it escaped, the keys of mappings included, at any depth: the run
// results as the report's tables may show them.
py::object escaped(py::handle value) {
    if (py::isinstance<py::str>(value)) return py::str(escaped_text(str_of(value)));
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto [key, item] : py::reinterpret_borrow<py::dict>(value))
            out[escaped(key)] = escaped(item);
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (auto item : value) out.append(escaped(item));
        if (py::isinstance<py::tuple>(value)) return py::tuple(out);
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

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

// The length of `text` as the report's limits count it.
std::size_t length_of(const std::string& text, bool in_bytes) {
    return in_bytes ? text.size() : utils::strings::char_count(text);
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

py::tuple delete_ci_schemas(py::object proj, py::object ci_schema) {
    std::string schema = str_of(ci_schema);
    // The manifest the build left (written by the build, or by the parse before it): the custom
    // schemas decide the name the build used, and the nodes' schemas are where dbt put them.
    py::object manifest = py::none();
    if (utils::files::is_file(str_of(proj.attr("manifest_path")))) {
        proj.attr("mount_manifest")("force_read"_a = true);
        manifest = proj.attr("manifest");
    }
    std::vector<py::object> nodes = relation_nodes(manifest);
    std::optional<std::string> fitted =
        fitted_ci_schema(schema, proj.attr("dialect"), custom_schemas(nodes));
    // The build refused this project before building anything.
    if (!fitted) return py::make_tuple(py::str(""), py::str(""), true);

    // What dbt's default generate_schema_name gives (a build cut short leaves the manifest of
    // before it), and what the nodes say dbt gave; only names of this CI schema's own.
    std::string prefix = *fitted + "_";
    std::set<std::string> derived;
    for (const py::object& node : nodes) {
        if (auto custom = custom_schema(node)) derived.insert(prefix + *custom);
        py::object built = node.attr("get")("schema");
        if (py::isinstance<py::str>(built) && str_of(built).starts_with(prefix))
            derived.insert(str_of(built));
    }
    // The CI schema itself must be droppable (the drop refuses it otherwise); a derived name that
    // is not is left, and said.
    std::vector<std::string> names{*fitted};
    std::string refused;
    for (const std::string& name : derived) {
        if (dbt::utils::is_plain_name(name))
            names.push_back(name);
        else
            refused += dbt::utils::drop_refusal(name) + "\n";
    }
    py::tuple dropped = dbt::utils::drop_schemas(proj, names, false);
    if (refused.empty()) return dropped;
    return py::make_tuple(dropped[0], py::str(refused), false);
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
    py::object results = escaped(run_results[py::str("results")]);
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

namespace {

std::string details_section(py::object transition, const std::string& key, py::object name,
                            bool tabular, double cur_len, bool in_bytes) {
    py::object entry = run_results_of(transition)[py::str(key)];
    py::object pandas = imports::pandas();
    std::string body;
    if (!tabular) {
        // Code, shown as written: only a fence that the text cannot close.
        std::string json = str_of(imports::json().attr("dumps")(entry, "indent"_a = 4));
        std::string fence = utils::strings::code_fence(json);
        body = fence + "yaml\n" + json + "\n" + fence;
    } else if (py::isinstance<py::list>(entry)) {
        body = utils::dataframes::generate_html_table(
            pandas.attr("DataFrame").attr("from_records")(escaped(entry)), false);
    } else {
        py::list one;
        one.append(escaped(entry));
        py::object table = pandas.attr("DataFrame").attr("from_records")(one).attr("transpose")();
        py::object held = table;  // as in the summary table: no chained-assignment warning
        py::dict renamed;
        renamed[py::int_(0)] = "value";
        table.attr("rename")("columns"_a = renamed, "inplace"_a = true);
        body = utils::dataframes::generate_html_table(table, true);
    }
    if (cur_len + static_cast<double>(length_of(body, in_bytes)) >
        static_cast<double>(MAX_GITHUB_COMMENT_LENGTH))
        body = FULL_TRUNCATE_MSG;
    py::str label(utils::strings::has_text(name) ? str_of(name) : key);
    return "<details><summary>" + str_of(label.attr("capitalize")()) + "</summary>\n" + body +
           "</details>\n";
}

}  // namespace

std::string slim_ci_details_helper(py::object transition, const std::string& key, py::object name,
                                   bool tabular, double cur_len) {
    return details_section(std::move(transition), key, std::move(name), tabular, cur_len, false);
}

std::string get_slim_ci_summary(py::object transition, bool append_details, bool in_bytes) {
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
            if (length_of(text, in_bytes) <= MAX_GITHUB_COMMENT_LENGTH) {
                table = text;
                fitted = true;
            }
        }
        if (!fitted) table = std::string(TRUNCATE_NOTIFICATION_HELPER) + FULL_TRUNCATE_MSG;
    }
    report += table;
    if (!append_details) return report;

    report += "\n\n ### Details\n";
    auto length = [&] { return static_cast<double>(length_of(report, in_bytes)); };
    report += details_section(transition, "metadata", py::none(), true, length(), in_bytes);
    report += details_section(transition, "args", py::str("arguments"), true, length(), in_bytes);
    report +=
        details_section(transition, "results", py::str("run results"), true, length(), in_bytes);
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
    m.def("delete_ci_schemas", &delete_ci_schemas, "proj"_a, "ci_schema"_a);
    m.def("get_slim_ci_success", &get_slim_ci_success, "transition"_a);
    m.def("get_slim_ci_summary", &get_slim_ci_summary, "transition"_a, "append_details"_a = true,
          "in_bytes"_a = false);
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
