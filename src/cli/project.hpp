// The model of one dbt project on disk and the only component that runs dbt: paths, profiles,
// dbt runs (in-process and as a child process), artifacts, model graph and compiled SQL
// (kestrovan.cli.project).
#pragma once

#include "py/common.hpp"

namespace kv::cli::project {

// The class DBTProject, looked up in its module.
py::object DBTProject();

void register_project(py::module_& m);

}  // namespace kv::cli::project
