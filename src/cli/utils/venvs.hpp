// Running a function against a new virtual environment (kestrovan.cli.utils.venvs).
#pragma once

#include "py/common.hpp"

namespace kv::cli::utils::venvs {

// Wrapper: each call builds a virtual environment with pip under "tests/my_venv_<ns>" and calls
// func with the environment's interpreter path first. The environment is kept.
py::object create_venv_and_run(py::object func);

void register_venvs(py::module_& m);

}  // namespace kv::cli::utils::venvs
