// The base and pull-request dbt projects of one CI run, prepared so that the pull request can be
// built deferring to the base state (kestrovan.cli.transition).
#pragma once

#include "py/common.hpp"

namespace kv::cli::transition {

// The class DBTTransition, looked up in its module. Python signatures:
//   DBTTransition(before_project, after_project, defer=True, deps=False,
//                 prior_run_results_dir=None)
//   DBTTransition.create_for_ci(project_dir, target_dir, artifacts_dir_main, dialect, version,
//                               deps=True, defer=True, artifacts_dir_last_run=None)  (classmethod)
// Members: before, after (DBTProject), defer (bool).
py::object DBTTransition();

// DBTTransition.create_for_ci called on the class itself.
py::object create_for_ci(py::object project_dir, py::object target_dir,
                         py::object artifacts_dir_main, py::object dialect, py::object version,
                         bool deps = true, bool defer = true,
                         py::object artifacts_dir_last_run = py::none());

void register_transition(py::module_& m);

}  // namespace kv::cli::transition
