// Workflow-run requests: one request through a fresh client, judged by its status alone.
#include "cloud/workflows.hpp"

#include "cloud/api.hpp"

namespace kv::cloud::workflows {

namespace {

bool create_workflow_run(const std::string& org, const std::string& token, const char* job_key) {
    py::object client = api::KestrovanCloudAPI_class()("org"_a = org, "token"_a = token);
    return client.attr("create_workflow_run")(job_key).attr("ok").cast<bool>();
}

}  // namespace

bool create_ci_workflow_run(const std::string& org, const std::string& token) {
    return create_workflow_run(org, token, "CI_JOB");
}

bool create_refresh_artifacts_workflow_run(const std::string& org, const std::string& token) {
    return create_workflow_run(org, token, "REFRESH_ARTIFACTS");
}

// Both functions are bound with the keyword names org and token, so Python callers may pass them
// by name.
void register_workflows(py::module_& m) {
    m.def("create_ci_workflow_run", &create_ci_workflow_run, "org"_a, "token"_a);
    m.def("create_refresh_artifacts_workflow_run", &create_refresh_artifacts_workflow_run, "org"_a,
          "token"_a);
}

}  // namespace kv::cloud::workflows
