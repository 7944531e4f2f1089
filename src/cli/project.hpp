// The model of one dbt project on disk and the only component that runs dbt: paths, profiles,
// dbt runs (in-process and as a child process), artifacts, model graph and compiled SQL
// (kestrovan.cli.project).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cli::project {

// The class DBTProject, looked up in its module.
py::object DBTProject();

// Whether a file of a target directory, by its name, is one of this program's own (the lock file,
// an artifact kept aside during a dbt run) and no artifact of dbt's.
bool is_own_file(const std::string& name);

void register_project(py::module_& m);

}  // namespace kv::cli::project
