// The breaking-changes check: a placeholder step that points to the cloud dashboard
// (kestrovan.cli.ci.steps.breaking_changes).
#pragma once

#include "py/common.hpp"

namespace kv::cli::ci::steps::breaking_changes {

void register_breaking_changes(py::module_& m);

}  // namespace kv::cli::ci::steps::breaking_changes
