// Which dbt sub-commands accept deferral, which run without a target path and which write
// artifacts whatever they are told.
#include "cli/dbt/commands.hpp"

#include <algorithm>

#include "py/typing.hpp"

namespace kv::cli::dbt::commands {

namespace {
template <std::size_t N>
py::list to_list(const std::array<std::string_view, N>& names) {
    py::list out;
    for (auto name : names) out.append(py::str(name.data(), name.size()));
    return out;
}
}  // namespace

std::optional<SubCommand> sub_command_of(py::handle words) {
    py::list all(py::reinterpret_borrow<py::object>(words));
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string text = py::str(all[i]);
        if (text.starts_with("-")) continue;
        SubCommand found{text, ""};
        if (i + 1 < all.size()) found.next_word = py::str(all[i + 1]).cast<std::string>();
        return found;
    }
    return std::nullopt;
}

bool writes_artifacts(const SubCommand& command) {
    if (command.word == "docs") return command.next_word == "generate";
    return std::find(ARTIFACT_WRITERS.begin(), ARTIFACT_WRITERS.end(), command.word) !=
           ARTIFACT_WRITERS.end();
}

bool sets_flag(py::handle words, std::string_view name) {
    std::string on = "--" + std::string(name);
    std::string off = "--no-" + std::string(name);
    for (auto word : words) {
        std::string text = py::str(word);
        if (text == on || text == off) return true;
    }
    return false;
}

std::vector<std::string> target_paths_in(py::handle words) {
    constexpr std::string_view option = "--target-path";
    py::list all(py::reinterpret_borrow<py::object>(words));
    std::vector<std::string> found;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string text = py::str(all[i]);
        if (text == option)
            found.push_back(i + 1 < all.size() ? py::str(all[i + 1]).cast<std::string>() : "");
        else if (text.starts_with(std::string(option) + "="))
            found.push_back(text.substr(option.size() + 1));
    }
    return found;
}

bool is_defer_eligible(std::string_view command) {
    return std::find(DEFER_ELIGIBLE.begin(), DEFER_ELIGIBLE.end(), command) != DEFER_ELIGIBLE.end();
}

bool is_target_eligible(std::string_view command, std::string_view next_word, bool dbt1_5) {
    if (dbt1_5)
        return std::find(NOT_TARGET_ELIGIBLE.begin(), NOT_TARGET_ELIGIBLE.end(), command) ==
               NOT_TARGET_ELIGIBLE.end();
    if (command == "docs") return next_word == "generate";
    return std::find(TARGET_ELIGIBLE_BEFORE_1_5.begin(), TARGET_ELIGIBLE_BEFORE_1_5.end(),
                     command) != TARGET_ELIGIBLE_BEFORE_1_5.end();
}

void register_commands(py::module_& m) {
    m.attr("DEFER_ELIGIBLE") = to_list(DEFER_ELIGIBLE);
    m.attr("NOT_TARGET_ELIGIBLE") = to_list(NOT_TARGET_ELIGIBLE);
    typing::declare(m, "DEFER_ELIGIBLE", "list[str]");
    typing::declare(m, "NOT_TARGET_ELIGIBLE", "list[str]");
}

}  // namespace kv::cli::dbt::commands
