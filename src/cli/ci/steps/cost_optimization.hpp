// The cost-optimisation check: a placeholder step that points to the cloud dashboard
// (kestrovan.cli.ci.steps.cost_optimization).
#pragma once

#include "py/common.hpp"

namespace kv::cli::ci::steps::cost_optimization {

void register_cost_optimization(py::module_& m);

}  // namespace kv::cli::ci::steps::cost_optimization
