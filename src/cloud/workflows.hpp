// Workflow-run requests to the cloud service at the start of a CI run and of an artifacts refresh
// (kestrovan.cloud.workflows).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cloud::workflows {

// Whether the service accepted the request (its answer's `ok`); transport errors are raised.
bool create_ci_workflow_run(const std::string& org, const std::string& token);
bool create_refresh_artifacts_workflow_run(const std::string& org, const std::string& token);

void register_workflows(py::module_& m);

}  // namespace kv::cloud::workflows
