// The GitHub CI bot: one check run per CI step, the steps run in order, and one summary comment
// on the pull request (kestrovan.cli.ci.github_bot).
#pragma once

#include "cli/hints.hpp"
#include "py/common.hpp"

namespace kv::cli::ci::github_bot {

// The comment header by which the bot finds its own comment again (among its identity's comments).
inline constexpr const char* HEADER = "# Kestrovan CI \xF0\x9F\x92\xBF\n\n";

struct CIConfig {
    hints::List<hints::CIStep> steps;
};

struct GithubCIBot {
    py::object token;
    py::object client;
    py::object event;
    py::object repo;
    py::object pull_request;
    py::object issue;
    hints::Named<"kestrovan.cli.ci.github_bot.CIConfig"> config;
    py::list queued_ci_steps;
    // The repository and the pull request's issue as the writes reach them (a longer wait for
    // GitHub's answer than reads), and the repository as the completions of open check runs on the
    // way out of a failed or stopped run reach it (a short wait). Lazy handles: made without a
    // request. With a client given to the bot, all of them go through that client.
    py::object write_repo;
    py::object write_issue;
    py::object clean_up_repo;
    // Who the token writes as, (login, type), once asked: the bot's comment is the one it wrote.
    // The login is None for a GitHub App's token, which may not ask (any Bot then).
    py::object identity = py::none();
    // What the app writes as that created a check run of this run, "<app-slug>[bot]", when the
    // create's answer named it: the identity of an app's token, which may not ask.
    py::object app_login = py::none();
    // The body the bot last wrote to its comment, and whether a create of it lost its answer: the
    // way out of the run then looks again for twins that GitHub stored late.
    py::object comment_body = py::none();
    bool comment_create_lost = false;
    // Every body the bot wrote to its comment in this run: a comment of the bot's that shows one
    // of them, beside the one it edits, is a copy (a create GitHub stored late).
    py::set sent_bodies;
    // The pull request's issue as the way out reaches it (a short wait, like clean_up_repo).
    py::object clean_up_issue;
};

void register_github_bot(py::module_& m);

}  // namespace kv::cli::ci::github_bot
