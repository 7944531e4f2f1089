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

bool is_defer_eligible(std::string_view command);
bool is_target_eligible(std::string_view command);

void register_commands(py::module_& m);

}  // namespace kv::cli::dbt::commands
