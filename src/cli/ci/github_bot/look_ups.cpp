// The look-ups of what the bot wrote: the routes that name its requests, the fields GitHub's
// answers gave, the check runs a create marked, and a create whose answer was lost, looked up
// before it is ever made again.
#include <functional>
#include <optional>
#include <string>

#include "cli/ci/github_bot/internal.hpp"
#include "cli/ci/github_requests.hpp"
#include "py/errors.hpp"

namespace kv::cli::ci::github_bot {

// A lazy copy of `client` (objects it makes are not fetched until used) whose requests refuse an
// answer that is no JSON (github_requests::refuse_answers_without_json); the copy has a requester
// of its own, so a client given to the bot is left as it was.
py::object strict_lazy(const py::object& client) {
    py::object lazy = client.attr("withLazy")(true);
    py::object requester = py::getattr(lazy, "requester", py::none());
    if (!requester.is_none()) github_requests::refuse_answers_without_json(requester);
    return lazy;
}

// The field `key` of what GitHub's answer gave `github_object`, as it gave it; None when it gave
// none. Read without a request: a field left out would otherwise fetch the object.
py::object answered_field(py::handle github_object, const char* key) {
    py::object raw = py::getattr(github_object, "_rawData", py::none());
    return py::isinstance<py::dict>(raw) ? py::object(raw.attr("get")(key))
                                         : py::object(py::none());
}

py::object fetched(py::object object) {
    if (py::hasattr(object, "complete")) object.attr("complete")();
    return object;
}

// The route of the bot's repository followed by `rest`: "/repos/<owner>/<repo>" + rest.
std::string repo_route(const py::object& event, const std::string& rest) {
    return "/repos/" + str_of(event.attr("pull_request_info").attr("full_repo_path")) + rest;
}

// The route of the pull request's issue followed by `rest`.
std::string issue_route(const GithubCIBot& bot, const std::string& rest) {
    return repo_route(
        bot.event,
        "/issues/" + str_of(bot.event.attr("pull_request_info").attr("pr_number")) + rest);
}

namespace {

// What `look_up` finds, or nothing when it fails; a stop passes.
std::optional<py::list> looked_up(const std::function<py::list()>& look_up) {
    try {
        return look_up();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

}  // namespace

// What GitHub holds of a create that `create` sends: its answer. When the answer was lost and
// GitHub may have carried the create out all the same (no answer in time, a dropped connection, an
// answer that is no JSON, a server error), `lost` is told, and what `look_up` finds is taken. When
// GitHub holds none, the create is made again and looked up once more after it, so that the one
// before is found too had GitHub stored it late. A look-up that fails, or a create whose answer is
// lost again, is followed by a pause that grows (1 s, 2 s, 4 s, ...) and a look-up again: a create
// is never sent again but after a look-up that shows GitHub holds none. All of it ends within
// EDIT_BOUND, each request counted at `longest_try`; when the bound is reached, the last create's
// error stands, and so does a create's refusal at once.
py::list created(const std::function<py::object()>& create,
                 const std::function<py::list()>& look_up, const std::function<void()>& lost,
                 double longest_try) {
    std::optional<py::error_already_set> last;
    try {
        py::list made;
        made.append(create());
        return made;
    } catch (py::error_already_set& e) {
        if (!look_up || !github_requests::may_have_been_done(e)) throw;
        last = e;
    }
    if (lost) lost();
    github_requests::Allowance allowance(github_requests::EDIT_BOUND, longest_try);
    double pause = 1.0;
    while (true) {
        std::optional<py::list> found = looked_up(look_up);
        if (found && py::len(*found) > 0) return *found;
        // GitHub holds none, as far as the look-up shows: made again at once, then looked up.
        if (found && allowance.fits(0, 2)) {
            try {
                py::object made = create();
                py::list held = looked_up(look_up).value_or(py::list());
                bool listed = false;
                for (py::handle one : held)
                    listed = listed || py::object(one.attr("id")).equal(made.attr("id"));
                if (!listed) held.append(made);
                return held;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) || !github_requests::may_have_been_done(e)) throw;
                last = e;
            }
        }
        if (!allowance.fits(pause, 2)) throw *last;
        allowance.pause(pause);
        pause *= 2;
    }
}

// The check runs on the head commit that a create marked with `external_id`, in listing order,
// listed through `repo`, within `bound` seconds, each read counted at `longest_try`. The mark is
// new with each step, so no check run made before (an earlier run's, of the same name) can pass
// for one of them; each names the app that the token writes as.
py::list marked_check_runs(GithubCIBot& bot, const py::object& repo, const py::object& name,
                           const py::object& head_sha, const py::str& external_id, double bound,
                           double longest_try) {
    return github_requests::with_rereads(
        "GET " + repo_route(bot.event, "/commits/" + str_of(head_sha) + "/check-runs"),
        [&] {
            py::list marked;
            py::object runs =
                repo.attr("get_commit")(head_sha).attr("get_check_runs")("check_name"_a = name);
            for (py::handle run : runs) {
                if (!py::object(run.attr("external_id")).equal(external_id)) continue;
                marked.append(run);
                note_app(bot, run);
            }
            return py::object(marked);
        },
        bound, longest_try);
}

}  // namespace kv::cli::ci::github_bot
