// The GitHub Actions event, the pull-request identity and the check-run and merge-state
// vocabularies (kestrovan.cli.ci.github_models).
#pragma once

#include "cli/hints.hpp"
#include "py/common.hpp"

namespace kv::cli::ci::github_models {

// The event document of one GitHub Actions run and the pull request it concerns.
struct GithubEvent {
    hints::As<hints::JsonObject> payload;
    // Kept after the first successful read.
    hints::Optional<hints::PullRequestInfo> pull_request_info = py::none();
};

void register_github_models(py::module_& m);

// The classes and enumerations, looked up in their module.
py::object PullRequestInfo();
py::object GithubCheckStatus();
py::object GithubCheckConclusion();

}  // namespace kv::cli::ci::github_models
