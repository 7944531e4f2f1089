// The breaking-changes check: reports that it runs, waits, then asks for the feature to be
// enabled in the cloud dashboard and ends skipped.
#include "cli/ci/steps/breaking_changes.hpp"

#include "cli/ci/steps/base.hpp"

namespace kv::cli::ci::steps::breaking_changes {

namespace {
struct BreakingChangesCheck : base::BaseCIStep {};
}  // namespace

void register_breaking_changes(py::module_& m) {
    base::register_notice_check<BreakingChangesCheck>(
        m, "BreakingChangesCheck",
        {"breaking_changes", "Breaking Changes", "Running check for breaking changes...", 5,
         "Enable Breaking Changes in the Kestrovan Cloud dashboard"});
}

}  // namespace kv::cli::ci::steps::breaking_changes
