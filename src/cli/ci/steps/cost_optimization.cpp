// The cost-optimisation check: reports that it runs, waits, then asks for the feature to be
// enabled in the cloud dashboard and ends skipped.
#include "cli/ci/steps/cost_optimization.hpp"

#include "cli/ci/steps/base.hpp"

namespace kv::cli::ci::steps::cost_optimization {

namespace {
struct CostOptimizationCheck : base::BaseCIStep {};
}  // namespace

void register_cost_optimization(py::module_& m) {
    base::register_notice_check<CostOptimizationCheck>(
        m, "CostOptimizationCheck",
        {"cost_optimization", "Cost Optimization", "Analyzing for cost improvements", 30,
         "Enable cost optimization in the Kestrovan Cloud dashboard"});
}

}  // namespace kv::cli::ci::steps::cost_optimization
