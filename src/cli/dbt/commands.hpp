// Which dbt sub-commands accept deferral and which run without a target path
// (kestrovan.cli.dbt.commands).
#pragma once

#include <array>
#include <string_view>

#include "py/common.hpp"

namespace kv::cli::dbt::commands {

inline constexpr std::array<std::string_view, 5> DEFER_ELIGIBLE = {"run", "test", "build",
                                                                   "compile", "snapshot"};
inline constexpr std::array<std::string_view, 3> NOT_TARGET_ELIGIBLE = {"debug", "deps", "init"};

// dbt before 1.5 refuses --target-path ("unrecognized arguments") on every sub-command but these
// and "docs generate"; from 1.5 on every sub-command but those of NOT_TARGET_ELIGIBLE takes it.
inline constexpr std::array<std::string_view, 6> TARGET_ELIGIBLE_BEFORE_1_5 = {
    "run", "compile", "build", "test", "seed", "parse"};

bool is_defer_eligible(std::string_view command);
// Whether dbt takes --target-path after this sub-command; `next_word` is the word that follows it
// on the command line (the second word of a two-word sub-command such as "docs generate").
bool is_target_eligible(std::string_view command, std::string_view next_word, bool dbt1_5);

void register_commands(py::module_& m);

}  // namespace kv::cli::dbt::commands
