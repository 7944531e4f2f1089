// Scoped silencing of standard output and capture of printed output
// (kestrovan.cli.utils.functions).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::functions {

// While alive, sys.stdout writes to the null device. On exit the null-device stream this guard
// opened is closed (never a stream somebody else put there) and the previous stream comes back.
class SuppressStdoutGuard {
  public:
    SuppressStdoutGuard();
    ~SuppressStdoutGuard();
    SuppressStdoutGuard(const SuppressStdoutGuard&) = delete;
    SuppressStdoutGuard& operator=(const SuppressStdoutGuard&) = delete;
    void restore();

  private:
    py::object previous_;
    py::object devnull_;
    bool restored_ = false;
};

// Wrapper: the call returns (printed text, *items of the result) for an iterable result, else
// (printed text, result).
py::object capture_output(py::object func);

// The runner of the child processes the program starts and waits for (dbt, pip, an interpreter),
// kestrovan.cli.utils.functions._run_child: called as subprocess.run is, and looked up at each
// call, so that a test can stand in for it. Its children end with the program.
py::object child_runner();

void register_functions(py::module_& m);

}  // namespace kv::cli::utils::functions
