// The slim CI report: it reads the run results that the build wrote and keeps its large pieces
// within GitHub's comment limit, dropping table rows by severity first.
#include <initializer_list>
#include <string>

#include "cli/ci/checks/slim_ci/internal.hpp"
#include "cli/utils/dataframes.hpp"
#include "cli/utils/numbers.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::checks::slim_ci {

namespace {

constexpr const char* kModule = "kestrovan.cli.ci.checks.slim_ci";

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

}  // namespace kv::cli::ci::checks::slim_ci
