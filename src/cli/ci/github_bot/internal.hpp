// What the source files of kestrovan.cli.ci.github_bot share: the routes and look-ups of what the
// bot wrote, the token's identity and the comment, and the check runs' life to the way out of a
// run. Not for callers outside the module: they include cli/ci/github_bot.hpp.
#pragma once

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cli/ci/github_bot.hpp"
#include "cli/ci/github_requests.hpp"
#include "py/common.hpp"

namespace kv::cli::ci::github_bot {

// The account type of what a GitHub App writes, an Actions run's token included; a person's
// account, a contributor's too, is a "User".
inline constexpr const char* kAppType = "Bot";

// --- look-ups (look_ups.cpp) ------------------------------------------------------------------

py::object strict_lazy(const py::object& client);
py::object answered_field(py::handle github_object, const char* key);
py::object fetched(py::object object);
std::string repo_route(const py::object& event, const std::string& rest);
std::string issue_route(const GithubCIBot& bot, const std::string& rest);
py::list created(const std::function<py::object()>& create,
                 const std::function<py::list()>& look_up, const std::function<void()>& lost,
                 double longest_try);
py::list marked_check_runs(GithubCIBot& bot, const py::object& repo, const py::object& name,
                           const py::object& head_sha, const py::str& external_id,
                           double bound = std::numeric_limits<double>::infinity(),
                           double longest_try = 0);

// --- identity and comments (comments.cpp) -----------------------------------------------------

void note_app(GithubCIBot& bot, py::handle check_run);
void create_or_update_comment(GithubCIBot& bot, const std::string& contents);
// When the bot's comment was written and two or more of its comments are listed (a create made
// again, and the one before stored late by GitHub): the first listed shows what the bot wrote last
// and the twins, copies of a report the bot sent, are brought to it and deleted, listed and sent
// through `issue`, within what `within` leaves. Any other comment, whatever it begins with, stays
// as it is.
void settle_comment(GithubCIBot& bot, const py::object& issue,
                    const github_requests::Deadline& within);

// --- check runs, from their create to the way out of a run (check_runs.cpp) -------------------

// A step and the id of its check run (kept, as reading the id of a lazy handle would fetch it).
struct QueuedStep {
    py::object step;
    py::object check_run_id;
};

// The mark of a check-run create whose answer was lost: GitHub may hold check runs of it that no
// look-up found (stored after the last one), and the way out of the run looks for them once more.
struct LostCreate {
    py::object step;
    py::object name;
    py::str external_id;
    py::object registered_id = py::none();  // the check run that reports the step, once chosen
};

QueuedStep queue_step(GithubCIBot& bot, py::object step, const py::object& head_sha,
                      std::vector<LostCreate>& lost);
void complete_open_check_runs(GithubCIBot& bot, const std::vector<QueuedStep>& queued,
                              const std::vector<LostCreate>& lost, const py::object& head_sha,
                              const py::error_already_set* e, const py::object& running,
                              const github_requests::Deadline& way_out);

}  // namespace kv::cli::ci::github_bot
