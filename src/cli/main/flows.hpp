// The CI flows of the command line, `ci` and `refresh`, which the command table of
// kestrovan.cli.main runs (part of that module; not a Python module of its own).
#pragma once

#include "py/common.hpp"

namespace kv::cli::main {

// The body of `ci`: the pull request's build and checks, reported through GitHub.
void ci_body(py::kwargs options);
// The body of `refresh`: the base project parsed and its artifacts uploaded.
void refresh_body(py::kwargs options);

}  // namespace kv::cli::main
