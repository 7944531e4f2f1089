// Detection of dbt failures in dbt's standard output by marker phrases.
#include "cli/dbt/errors.hpp"

#include "cli/utils/strings.hpp"
#include "py/typing.hpp"

namespace kv::cli::dbt::errors {

namespace {
struct DBTError {};
}  // namespace

// None and the empty text are never an error; a marker anywhere in the text counts, with case and
// position unchecked.
bool has_dbt_error(const std::optional<std::string>& text) {
    if (!text || text->empty()) return false;
    for (auto marker : MARKERS)
        if (text->find(marker) != std::string::npos) return true;
    return false;
}

std::optional<std::string> extract_dbt_error(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    // Markers are tried in MARKERS order, not by where they stand in the text: output holding
    // "Database Error" and later "Runtime Error" yields what follows "Runtime Error".
    for (auto marker : MARKERS) {
        std::string m(marker);
        if (text->find(m) != std::string::npos)
            return utils::strings::strip(utils::strings::get_text_after(*text, m));
    }
    return std::nullopt;
}

std::string failure_message(const std::string& output, const std::string& error_text) {
    // An extracted message that strips to nothing, as when the output ends with a marker, falls
    // through to the error text.
    if (auto marked = extract_dbt_error(output); marked && !marked->empty()) return *marked;
    std::string text = utils::strings::strip(error_text);
    if (!text.empty()) return text;
    text = utils::strings::strip(output);
    return text.empty() ? std::string("dbt reported a failure without a message") : text;
}

py::dict command_result(bool success, py::object stdout_value, py::object stderr_value) {
    py::dict out;
    out["success"] = success;
    out["stdout"] = std::move(stdout_value);
    out["stderr"] = std::move(stderr_value);
    return out;
}

py::dict adj_dbt_output(bool success, py::object stdout_value, py::object stderr_value) {
    // None and "" both count as empty error text.
    bool stderr_empty = stderr_value.is_none() || py::str(stderr_value).cast<std::string>().empty();
    // A stdout that is no str, such as a list of records, is never marked, so it passes through
    // unchanged.
    bool marked =
        py::isinstance<py::str>(stdout_value) && has_dbt_error(stdout_value.cast<std::string>());
    // The rewrite happens only for a failed run with empty error text and a marked stdout; then
    // stdout becomes "" and stderr takes the text after the marker.
    if (success || !stderr_empty || !marked)
        return command_result(success, std::move(stdout_value), std::move(stderr_value));
    return command_result(success, py::str(""),
                          py::cast(extract_dbt_error(stdout_value.cast<std::string>())));
}

void register_errors(py::module_& m) {
    // DBTError groups the markers and three class-level operations; it is never instantiated.
    py::class_<DBTError> cls(m, "DBTError");
    // The four attributes are bound by index, so they follow the order of MARKERS.
    cls.attr("RUNTIME") = std::string(MARKERS[0]);
    cls.attr("COMPILATION") = std::string(MARKERS[1]);
    cls.attr("DEPENDENCY") = std::string(MARKERS[2]);
    cls.attr("DATABASE") = std::string(MARKERS[3]);
    cls.def_static("has_dbt_error", &has_dbt_error, "text"_a);
    cls.def_static("extract_dbt_error", &extract_dbt_error, "text"_a);
    // "stdout" may be a sub-command's payload as well as dbt's text.
    cls.def_static(
        "adj_dbt_output",
        [](bool success, py::object stdout_value,
           typing::Named<"str | None"> stderr_value) -> typing::Named<"dict[str, typing.Any]"> {
            return adj_dbt_output(success, stdout_value, stderr_value);
        },
        "success"_a, "stdout"_a, "stderr"_a);
}

}  // namespace kv::cli::dbt::errors
