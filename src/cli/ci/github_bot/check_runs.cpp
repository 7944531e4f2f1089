// The check runs of a run: each step's created and registered, made again when its create's
// answer was lost, and those still open completed on the way out of the run.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/ci/github_bot/internal.hpp"
#include "cli/ci/github_models.hpp"
#include "cli/ci/github_requests.hpp"
#include "cli/ci/steps/base.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"

namespace kv::cli::ci::github_bot {

namespace {

// The output of a check run that was made twice, `newest_id` being the one that reports the check.
py::dict twin_output(const py::object& name, const py::object& newest_id) {
    py::dict output;
    output["title"] = str_of(name) + " was made twice";
    output["summary"] =
        "GitHub's answer to this check run's create was lost, and it was made again: check run " +
        str_of(newest_id) + " reports this check.";
    return output;
}

// The fields of a completion of a check run as `conclusion` (a member of GithubCheckConclusion),
// with `output`.
py::dict completion(const char* conclusion, const py::dict& output) {
    return py::dict("status"_a = github_models::GithubCheckStatus().attr("COMPLETED"),
                    "conclusion"_a = github_models::GithubCheckConclusion().attr(conclusion),
                    "output"_a = output);
}

// Of the check runs that a step's creates made, the newest, which GitHub shows for the check. Any
// other (a create GitHub stored after it was looked up) is completed at once as neutral, naming
// the newest, so that none stays queued; best effort, as the step's own check run is the one that
// counts.
py::object newest_of(const GithubCIBot& bot, const py::object& name, const py::list& made) {
    py::object newest = made[0];
    for (py::handle run : made)
        if (py::object(run.attr("id")) > py::object(newest.attr("id")))
            newest = py::reinterpret_borrow<py::object>(run);
    for (py::handle run : made) {
        if (run.is(newest)) continue;
        try {
            steps::base::edit_check_run(bot.write_repo.attr("get_check_run")(run.attr("id")),
                                        completion("NEUTRAL", twin_output(name, newest.attr("id"))),
                                        github_requests::EDIT_BOUND);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return newest;
}

}  // namespace

// Creates the queued check run of a step and registers it with the step. When GitHub may have made
// it without saying so (no answer in time, a dropped connection, an answer that is no JSON, or a
// server error), the mark is noted in `lost`, and the check run it made is looked up and taken;
// when GitHub does not hold it, it is made again and looked up again, within a bound (created).
// Only when GitHub holds none in the end does the error stand.
QueuedStep queue_step(GithubCIBot& bot, py::object step, const py::object& head_sha,
                      std::vector<LostCreate>& lost) {
    py::object name = step.attr("name");
    py::str external_id("kestrovan-" + str_of(imports::os().attr("urandom")(16).attr("hex")()));
    std::optional<std::size_t> noted;
    py::list held = created(
        [&] {
            py::object made = github_requests::with_rate_limit_waits(
                "POST " + repo_route(bot.event, "/check-runs"), [&] {
                    return bot.write_repo.attr("create_check_run")(
                        "name"_a = name, "head_sha"_a = head_sha,
                        "status"_a = github_models::GithubCheckStatus().attr("QUEUED"),
                        "external_id"_a = external_id);
                });
            note_app(bot, made);
            return made;
        },
        [&] { return marked_check_runs(bot, bot.repo, name, head_sha, external_id); },
        [&] {
            lost.push_back({step, name, external_id});
            noted = lost.size() - 1;
        },
        github_requests::answer_wait(bot.write_repo));
    py::object check_run = held[0];
    py::object id = check_run.attr("id");
    if (noted) {
        id = newest_of(bot, name, held).attr("id");
        // Its edits go through the client of the writes, like those of a check run created here.
        check_run = bot.write_repo.attr("get_check_run")(id);
        lost[*noted].registered_id = id;
    }
    step.attr("register_check_run")(check_run);
    return {step, id};
}

namespace {

// Why the run ends before a check finished, for the check's summary.
std::string why_unfinished(const py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt))
        return "The CI run was interrupted (SIGINT) before this check finished.";
    if (e.matches(stop_signals::terminated_type()))
        return "The CI run was stopped by SIGTERM before this check finished.";
    if (stop_signals::is_stop_request(e.value()))
        return "The CI run was stopped before this check finished.";
    std::string error = str_of(py::type::handle_of(e.value()).attr("__name__"));
    std::string message = str_of(e.value());
    if (!message.empty()) error += ": " + message;
    return "The CI run ended on an error before this check finished:\n\n" +
           str_of(steps::base::code_block(py::str(error)));
}

// The fields of the completion of a check run of `name` that did not finish, as `conclusion`.
py::dict unfinished(const char* conclusion, const py::object& name, const py::str& summary) {
    py::dict output;
    output["title"] = str_of(name) + " did not finish";
    output["summary"] = summary;
    return completion(conclusion, output);
}

// The completion of `twin`, a check run of `create`'s mark beside the one that reports its step.
// GitHub shows a check by its newest check run. An older twin is completed as neutral, naming the
// one that reports the step. A newer one takes what the bot sent for the step, its conclusion and
// its output, as they were sent: never read back, so that a read that fails cannot leave a twin
// that passes beside a step that failed. A step that sent no conclusion has none that can be
// known, and none that passes is given: its newer twin is cancelled, naming the other.
py::dict twin_completion(const LostCreate& create, const py::object& twin) {
    py::dict made_twice = twin_output(create.name, create.registered_id);
    if (!(twin > create.registered_id)) return completion("NEUTRAL", made_twice);
    if (!py::isinstance<steps::base::BaseCIStep>(create.step))
        return completion("CANCELLED", made_twice);
    const auto& step = create.step.cast<const steps::base::BaseCIStep&>();
    if (step.sent_conclusion.is_none()) return completion("CANCELLED", made_twice);
    py::dict fields("status"_a = github_models::GithubCheckStatus().attr("COMPLETED"),
                    "conclusion"_a = step.sent_conclusion);
    if (!step.sent_output.is_none()) fields["output"] = step.sent_output;
    return fields;
}

// The check runs of `create`'s mark, looked up on the way out within what `way_out` leaves, each
// request counted at `longest_try`. GitHub may fail or refuse a look-up as any request, and a check
// run of the mark that no look-up finds stays queued for good: a look-up that fails is made again
// after a pause that grows (1 s, 2 s, 4 s, ...), while the pause, the look-up and a completion fit.
// Then the last failure stands.
py::list marked_on_the_way_out(GithubCIBot& bot, const LostCreate& create,
                               const py::object& head_sha, const github_requests::Deadline& way_out,
                               double longest_try) {
    github_requests::Allowance allowance(way_out.left(), longest_try);
    double pause = 1.0;
    while (true) {
        try {
            return marked_check_runs(bot, bot.clean_up_repo, create.name, head_sha,
                                     create.external_id, way_out.left(), longest_try);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || !allowance.fits(pause, 3)) throw;
        }
        allowance.pause(pause);
        pause *= 2;
    }
}

}  // namespace

// On the way out of a run, `e` its error or stop (none when it ended well), every check run of
// this run that GitHub holds open is completed: each of `queued` as not finished, `running` (the
// step whose run the error left) as failed and the others, and all of them on a stop, as cancelled.
// Each is read first: one that GitHub holds as completed (a completion whose answer was lost) keeps
// its result, and so does one that cannot be read when a completion was sent for it. Then the marks
// of `lost` are looked up once more: a check run GitHub stored after the last look-up, open, is
// completed beside the one that reports its step (twin_completion), or, when the step has none, as
// its step's; a look-up that fails is made again after a pause. Each request waits a short while
// for an answer, and the completions are sent again as any completion is; all of it ends by
// `way_out`. Its own errors are dropped, as the run's error is the one to report.
void complete_open_check_runs(GithubCIBot& bot, const std::vector<QueuedStep>& queued,
                              const std::vector<LostCreate>& lost, const py::object& head_sha,
                              const py::error_already_set* e, const py::object& running,
                              const github_requests::Deadline& way_out) {
    if (e == nullptr && lost.empty()) return;
    double longest_try = github_requests::answer_wait(bot.clean_up_repo);
    auto complete = [&](const py::object& check_run, const py::dict& fields) {
        steps::base::edit_check_run(check_run, fields, way_out.left());
    };
    bool stopped = e != nullptr && stop_signals::is_stop_request(e->value());
    py::str summary(e != nullptr ? why_unfinished(*e) : std::string());
    // A run that ended well leaves none of them open: each step completed its own.
    std::span<const QueuedStep> open_steps;
    if (e != nullptr) open_steps = queued;
    for (const QueuedStep& entry : open_steps) {
        try {
            if (!py::isinstance<steps::base::BaseCIStep>(entry.step)) continue;
            if (way_out.left() < 2 * longest_try) break;
            auto& step = entry.step.cast<steps::base::BaseCIStep&>();
            py::object check_run = bot.clean_up_repo.attr("get_check_run")(entry.check_run_id);
            if (steps::base::may_hold_completion(step, check_run)) continue;
            bool failed = !stopped && entry.step.is(running);
            py::dict fields =
                unfinished(failed ? "FAILURE" : "CANCELLED", entry.step.attr("name"), summary);
            steps::base::note_sent(step, fields);
            complete(check_run, fields);
            step.concluded = true;
            step.title = fields["output"]["title"];
            step.summary = summary;
        } catch (...) {
            // Left open: GitHub did not take it in time, and the run's own error stands.
        }
    }
    for (const LostCreate& create : lost) {
        try {
            if (way_out.left() < longest_try) break;
            py::list held = marked_on_the_way_out(bot, create, head_sha, way_out, longest_try);
            for (py::handle run : held) {
                py::object id = run.attr("id");
                py::object status = answered_field(run, "status");
                if (id.equal(create.registered_id) || status.equal(py::str("completed"))) continue;
                if (way_out.left() < 2 * longest_try) break;
                // A check run of no step is the step's own, which the run left unfinished.
                py::dict fields = create.registered_id.is_none()
                                      ? unfinished("CANCELLED", create.name, summary)
                                      : twin_completion(create, id);
                complete(bot.clean_up_repo.attr("get_check_run")(id), fields);
            }
        } catch (...) {
            // Left as it is: the run's own error, or its outcome, stands.
        }
    }
}

}  // namespace kv::cli::ci::github_bot
