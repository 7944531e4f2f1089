// Four-stage health check of a dbt project: debug, deps, parse and docs generate
// (kestrovan.cli.ci.checks.dbt_health).
#pragma once

#include "py/common.hpp"

namespace kv::cli::ci::checks::dbt_health {

// Prints each stage's progress and dbt's output; raises at the first stage that fails.
void run_dbt_health_check(py::object dbt_project);

void register_dbt_health(py::module_& m);

}  // namespace kv::cli::ci::checks::dbt_health
