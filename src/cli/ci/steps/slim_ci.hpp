// The Slim CI check step: the slim CI build under its own check run, its report as the check
// run's output and the pull-request comment (kestrovan.cli.ci.steps.slim_ci).
#pragma once

#include "py/common.hpp"

namespace kv::cli::ci::steps::slim_ci {

void register_slim_ci(py::module_& m);

}  // namespace kv::cli::ci::steps::slim_ci
