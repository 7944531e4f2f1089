// Which dbt sub-commands accept deferral and which run without a target path.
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
