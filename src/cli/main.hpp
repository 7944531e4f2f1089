// The command-line application: the option table of all sub-commands, the --version flag, result
// printing and start-up (kestrovan.cli.main).
#pragma once

#include "py/common.hpp"

namespace kv::cli::main {

inline constexpr const char* VERSION = KESTROVAN_VERSION;

// Print a CommandResult (or any JSON-able result) as one ASCII line on standard output.
void print_result(py::handle result);

void register_main(py::module_& m);

}  // namespace kv::cli::main
