// The GitHub CI bot: one check run per CI step, the steps run in order, and one summary comment
// on the pull request (kestrovan.cli.ci.github_bot).
#pragma once

#include "py/common.hpp"

namespace kv::cli::ci::github_bot {

// The comment header by which the bot finds its own comment again.
inline constexpr const char* HEADER = "# Kestrovan CI \xF0\x9F\x92\xBF\n\n";

struct CIConfig {
    py::object steps;
};

struct GithubCIBot {
    py::object token;
    py::object client;
    py::object event;
    py::object repo;
    py::object pull_request;
    py::object issue;
    py::object config;
    py::list queued_ci_steps;
};

void register_github_bot(py::module_& m);

}  // namespace kv::cli::ci::github_bot
