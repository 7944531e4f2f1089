// CI artifacts exchange with the cloud service (kestrovan.cloud.artifacts).
#pragma once

#include "py/common.hpp"

namespace kv::cloud::artifacts {

// Bring the artifact functions up: constructs their module-level Logger (empty organisation id),
// which installs the log handlers for the whole process.
void bring_up();

void register_artifacts(py::module_& m);

}  // namespace kv::cloud::artifacts
