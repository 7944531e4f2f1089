// The GitHub CI bot: looks up the pull request of the event, queues one check run per configured
// step, runs the steps with the inputs each declares, and keeps one summary comment up to date.
#include "cli/ci/github_bot.hpp"

#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/ci/github_models.hpp"
#include "cli/ci/github_requests.hpp"
#include "cli/ci/steps/base.hpp"
#include "cli/utils/strings.hpp"
#include "py/bounded_stop.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"

namespace kv::cli::ci::github_bot {

namespace {

constexpr const char* kModels = "kestrovan.cli.ci.github_models";
constexpr const char* kSchemaPrefix = "kestrovan_ci_";
// The account type of what a GitHub App writes, an Actions run's token included; a person's
// account, a contributor's too, is a "User".
constexpr const char* kAppType = "Bot";

// Seconds a client waits for GitHub to connect and to answer, per try. GitHub can take long to
// answer a create or an edit that it carries out all the same, and a write is sent once: writes
// wait longer than reads. Completing the open check runs on the way out of a failed or stopped run
// is best effort and must not hold the run up.
constexpr int kReadTimeoutSeconds = 15;
constexpr int kWriteTimeoutSeconds = 60;
constexpr int kCleanUpTimeoutSeconds = 5;

// The client's own default resends every call, POST included, at once and up to ten times: a slow
// or failing GitHub then gets the same comment or check run many times over. Only reads are tried
// again by the client, up to three times after a server error, with a growing pause (none, then
// 1 s, then 2 s); a call that creates or changes something is sent once, and its failure is the
// caller's. Rate limits (403 and 429) are left to the bot, which waits for them as GitHub asks,
// within a bound, for writes too (github_requests); the last answer is handed back so that its
// status and headers show. The clients of the writes and of the completions on the way out make
// one try of every request, their read-backs included: the bot sends an edit again itself, within
// a bound on the whole edit that counts each request at its client's wait for an answer.
py::object read_only_retry() {
    py::set methods;
    methods.add(py::str("GET"));
    methods.add(py::str("HEAD"));
    py::list statuses;
    for (int status : {500, 502, 503, 504}) statuses.append(status);
    return imports::urllib3_retry().attr("Retry")(
        "total"_a = 3, "other"_a = 0, "allowed_methods"_a = py::frozenset(methods),
        "status_forcelist"_a = statuses, "backoff_factor"_a = 0.5,
        "respect_retry_after_header"_a = false, "raise_on_status"_a = false);
}

// Built through `github.Github` looked up at call time, so that a test can substitute it. A client
// of `writes` (and of their read-backs) is lazy, the objects it makes not fetched until used, and
// makes one try of each request.
py::object build_client(const py::object& token, const py::object& github_api_url, int timeout,
                        bool writes) {
    py::object github = imports::github();
    py::dict settings;
    if (utils::strings::has_text(token))
        settings["auth"] = github.attr("Auth").attr("Token")(token);
    if (utils::strings::has_text(github_api_url)) settings["base_url"] = github_api_url;
    settings["timeout"] = timeout;
    settings["retry"] = writes ? py::object(py::int_(0)) : read_only_retry();
    if (writes) settings["lazy"] = true;
    return github.attr("Github")(**settings);
}

// A lazy copy of `client` (objects it makes are not fetched until used) whose requests refuse an
// answer that is no JSON (github_requests::refuse_answers_without_json); the copy has a requester
// of its own, so a client given to the bot is left as it was.
py::object strict_lazy(const py::object& client) {
    py::object lazy = client.attr("withLazy")(true);
    py::object requester = py::getattr(lazy, "requester", py::none());
    if (!requester.is_none()) github_requests::refuse_answers_without_json(requester);
    return lazy;
}

// The repository handle of `client`, made without a request.
py::object lazy_repo(const py::object& client, const py::object& full_repo_path) {
    return strict_lazy(client).attr("get_repo")(full_repo_path);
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

GithubCIBot construct(py::object token, py::object config, py::object event,
                      py::object github_api_url, py::object client) {
    GithubCIBot bot;
    bot.token = token;
    if (utils::strings::has_text(token))
        utils::strings::add_secret(py::str(token).cast<std::string>());
    bool own_clients = client.is_none();
    bot.client =
        own_clients ? build_client(token, github_api_url, kReadTimeoutSeconds, false) : client;
    bot.event =
        event.is_none() ? imports::module(kModels).attr("GithubEvent").attr("from_env")() : event;
    py::object info = bot.event.attr("pull_request_info");
    py::object path = info.attr("full_repo_path");
    py::object number = info.attr("pr_number");
    bot.repo = lazy_repo(bot.client, path);
    // Objects of a lazy repository are lazy too: fetch both now, as the run relies on the pull
    // request as it was when the bot was made.
    bot.pull_request =
        github_requests::with_rereads("GET " + repo_route(bot.event, "/pulls/" + str_of(number)),
                                      [&] { return fetched(bot.repo.attr("get_pull")(number)); });
    bot.issue =
        github_requests::with_rereads("GET " + repo_route(bot.event, "/issues/" + str_of(number)),
                                      [&] { return fetched(bot.repo.attr("get_issue")(number)); });
    bot.write_repo =
        own_clients
            ? lazy_repo(build_client(token, github_api_url, kWriteTimeoutSeconds, true), path)
            : bot.repo;
    bot.write_issue = bot.write_repo.attr("get_issue")(number);
    bot.clean_up_repo =
        own_clients
            ? lazy_repo(build_client(token, github_api_url, kCleanUpTimeoutSeconds, true), path)
            : bot.repo;
    bot.config = config;
    return bot;
}

// "kestrovan_ci_" and the pull request's owner_repo_number with "-" and "." made "_". The name
// goes into SQL and the profile, so anything but letters, digits and "_" is refused.
std::string ci_schema(const GithubCIBot& bot) {
    std::string id = bot.event.attr("pull_request_info").attr("pr_id").cast<std::string>();
    id = utils::strings::replace_all(id, "-", "_");
    id = utils::strings::replace_all(id, ".", "_");
    std::string schema = kSchemaPrefix + id;
    for (unsigned char c : schema)
        if (!(std::isalnum(c) || c == '_') || c > 127)
            err::value_error("The CI schema name may hold only letters, digits and underscores: " +
                             utils::strings::redact(schema));
    return schema;
}

// Who the token writes as, (login, type). GET /user is asked once per bot. A GitHub App's
// installation token, an Actions run's included, may not read it (403 "Resource not accessible by
// integration"); what such a token writes is its app's `<app-slug>[bot]`, a Bot: the app that a
// check run of this run names, once one was read, and otherwise unknown, (None, "Bot").
py::object token_identity(GithubCIBot& bot) {
    if (bot.identity.is_none()) {
        try {
            bot.identity = github_requests::with_rereads("GET /user", [&] {
                py::object user = fetched(strict_lazy(bot.client).attr("get_user")());
                return py::object(py::make_tuple(user.attr("login"), user.attr("type")));
            });
        } catch (py::error_already_set& e) {
            if (github_requests::github_status(e) != 403 || github_requests::is_rate_limited(e))
                throw;
            bot.identity = py::make_tuple(py::none(), kAppType);
        }
    }
    if (py::object(bot.identity[py::int_(0)]).is_none() && !bot.app_login.is_none())
        return py::make_tuple(bot.app_login, kAppType);
    return bot.identity;
}

// Whether `comment` is the bot's: it begins with the header and the token's identity (known)
// wrote it. A comment of anyone else, a person's above all, stays theirs, whatever it begins with.
bool is_bots_comment(py::handle comment, const py::object& identity) {
    const std::string header = HEADER;
    py::object text = comment.attr("body");
    if (!py::isinstance<py::str>(text) || !text.cast<std::string>().starts_with(header))
        return false;
    py::object user = comment.attr("user");
    if (user.is_none()) return false;
    return py::object(user.attr("login")).equal(identity[py::int_(0)]) &&
           py::object(user.attr("type")).equal(identity[py::int_(1)]);
}

// The route of the pull request's issue followed by `rest`.
std::string issue_route(const GithubCIBot& bot, const std::string& rest) {
    return repo_route(
        bot.event,
        "/issues/" + str_of(bot.event.attr("pull_request_info").attr("pr_number")) + rest);
}

// The first comment on the pull request in listing order for which `wanted` is true, as a list of
// it alone; an empty list when there is none.
py::list first_comment(GithubCIBot& bot, const std::function<bool(py::handle)>& wanted) {
    return github_requests::with_rereads("GET " + issue_route(bot, "/comments"), [&] {
        py::list found;
        for (py::handle comment : bot.issue.attr("get_comments")()) {
            if (wanted(comment)) {
                found.append(comment);
                break;
            }
        }
        return py::object(found);
    });
}

// After a create whose answer was lost (`first`, its error) and that GitHub does not hold: the
// create made once more, then looked up again, so that the first is found too had GitHub stored it
// late. What GitHub holds of both; when it holds neither, the last create's error stands.
py::list made_again(const py::error_already_set& first, const std::function<py::object()>& create,
                    const std::function<py::list()>& look_up) {
    py::object made = py::none();
    std::optional<py::error_already_set> failed;
    try {
        made = create();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failed = e;
    }
    py::list held;
    try {
        held = look_up();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!made.is_none()) {
        bool listed = false;
        for (py::handle run : held)
            listed = listed || py::object(run.attr("id")).equal(made.attr("id"));
        if (!listed) held.append(made);
    }
    if (py::len(held) == 0) {
        if (failed) throw *failed;
        throw first;
    }
    return held;
}

// What GitHub holds of a create that `create` sends: its answer. When the answer was lost and
// GitHub may have carried the create out all the same (no answer in time, a dropped connection, an
// answer that is no JSON, a server error), `lost` is told, and what `look_up` finds is taken; when
// GitHub holds none, the create is made once more and looked up again (made_again). A create is
// never sent again without a look-up: without `look_up`, or when the look-up fails, the create's
// own error stands.
py::list created(const std::function<py::object()>& create,
                 const std::function<py::list()>& look_up, const std::function<void()>& lost = {}) {
    try {
        py::list made;
        made.append(create());
        return made;
    } catch (py::error_already_set& e) {
        if (!look_up || !github_requests::may_have_been_done(e)) throw;
        if (lost) lost();
        py::list found;
        try {
            found = look_up();
        } catch (py::error_already_set& failed) {
            if (!failed.matches(PyExc_Exception)) throw;
            throw e;
        }
        return py::len(found) > 0 ? found : made_again(e, create, look_up);
    }
}

// Whether GitHub refused the edit of a comment: a 403 that is no rate limit, or a 404.
bool refused(const py::error_already_set& e) {
    int status = github_requests::github_status(e);
    return (status == 403 && !github_requests::is_rate_limited(e)) || status == 404;
}

// Edits the bot's own comment `comment` to `body`: an edit like any other, sent again after
// GitHub's passing failures unless it reads back as done, within its bound. The comment is known
// to be the token's, so GitHub's refusal of the edit passes too; but a refusal after which a read
// of the comment finds none (404) means that it is gone: false, for a new comment to be written.
bool edit_own_comment(GithubCIBot& bot, const py::object& comment, const py::str& body) {
    py::object id = comment.attr("id");
    bool gone = false;
    try {
        github_requests::with_resends(
            github_requests::request_name("PATCH", comment),
            [&] { return bot.write_issue.attr("get_comment")(id).attr("edit")(body); },
            [&] {
                // Read through the client of the writes, which makes one try.
                try {
                    py::object now = fetched(bot.write_issue.attr("get_comment")(id));
                    return py::object(now.attr("body")).equal(body);
                } catch (py::error_already_set& e) {
                    gone = gone || github_requests::github_status(e) == 404;
                    throw;
                }
            },
            github_requests::answer_wait(bot.write_issue), github_requests::EDIT_BOUND,
            [&](const py::error_already_set& e) { return !gone && refused(e); });
        return true;
    } catch (py::error_already_set& e) {
        if (gone && refused(e)) return false;
        throw;
    }
}

void create_or_update_comment(GithubCIBot& bot, const std::string& contents) {
    py::str body = steps::base::fit_comment_body(py::str(HEADER + contents));
    py::object identity = token_identity(bot);
    // Without a known identity (an app's token whose app no check run has named) no comment is
    // known to be the bot's, and none is edited: the bot writes a new one. Its create, when the
    // answer is lost, is looked up as a comment of an account of the token's type with the very
    // body sent.
    bool known = !py::object(identity[py::int_(0)]).is_none();
    std::function<py::list()> look_up = [&] {
        return first_comment(bot, [&](py::handle comment) {
            if (known) return is_bots_comment(comment, identity);
            py::object user = comment.attr("user");
            return py::object(comment.attr("body")).equal(body) && !user.is_none() &&
                   py::object(user.attr("type")).equal(identity[py::int_(1)]);
        });
    };
    if (known) {
        py::list own = look_up();
        if (py::len(own) > 0 && edit_own_comment(bot, own[0], body)) return;
    }
    py::list made = created(
        [&] {
            return github_requests::with_rate_limit_waits(
                "POST " + issue_route(bot, "/comments"),
                [&] { return bot.write_issue.attr("create_comment")(body); });
        },
        look_up);
    if (!known) {
        // What the token writes as is the author of what it wrote: later calls edit this comment.
        py::object user = answered_field(made[0], "user");
        if (py::isinstance<py::dict>(user) && utils::strings::has_text(user.attr("get")("login")))
            bot.identity = py::make_tuple(user.attr("get")("login"), user.attr("get")("type"));
    }
}

// Notes the app that created `check_run`, as a create's answer or a look-up names it: what that
// app's token writes is its "<slug>[bot]". Nothing is noted when the answer does not say.
void note_app(GithubCIBot& bot, py::handle check_run) {
    if (!bot.app_login.is_none()) return;
    py::object app = answered_field(check_run, "app");
    if (!py::isinstance<py::dict>(app)) return;
    py::object slug = app.attr("get")("slug");
    if (utils::strings::has_text(slug)) bot.app_login = py::str(str_of(slug) + "[bot]");
}

// The check runs on the head commit that a create marked with `external_id`, in listing order,
// listed through `repo`, within `bound` seconds, each read counted at `longest_try`. The mark is
// new with each step, so no check run made before (an earlier run's, of the same name) can pass
// for one of them; each names the app that the token writes as.
py::list marked_check_runs(GithubCIBot& bot, const py::object& repo, const py::object& name,
                           const py::object& head_sha, const py::str& external_id,
                           double bound = std::numeric_limits<double>::infinity(),
                           double longest_try = 0) {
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

// A step and the id of its check run (kept, as reading the id of a lazy handle would fetch it).
struct QueuedStep {
    py::object step;
    py::object check_run_id;
};

// The mark of a check-run create whose answer was lost: GitHub may hold check runs of it that no
// look-up found (stored after the last one), and the way out of the run looks for them once more.
struct LostCreate {
    py::object name;
    py::str external_id;
    py::object registered_id = py::none();  // the check run that reports the step, once chosen
};

// Creates the queued check run of a step and registers it with the step. When GitHub may have made
// it without saying so (no answer in time, a dropped connection, an answer that is no JSON, or a
// server error), the mark is noted in `lost`, and the check run it made is looked up and taken;
// when GitHub does not hold it, it is made once more and looked up again (made_again). Only when
// GitHub holds none does the error stand.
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
            lost.push_back({name, external_id});
            noted = lost.size() - 1;
        });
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
// GitHub shows a check by its newest check run: a newer twin takes the result of the one that
// reports the step, its conclusion and output, once that one is completed; any other is completed
// as neutral, naming it.
py::dict twin_completion(const GithubCIBot& bot, const LostCreate& create, const py::object& twin) {
    py::dict neutral = completion("NEUTRAL", twin_output(create.name, create.registered_id));
    if (!(twin > create.registered_id)) return neutral;
    py::dict held;
    try {
        held = steps::base::read_check_run(
            bot.clean_up_repo.attr("get_check_run")(create.registered_id));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return neutral;
    }
    py::object conclusion = held.attr("get")("conclusion");
    if (!py::object(held.attr("get")("status")).equal(py::str("completed")) ||
        !utils::strings::has_text(conclusion))
        return neutral;
    py::dict fields("status"_a = held["status"], "conclusion"_a = conclusion);
    // GitHub takes an output with its title and summary, or none.
    py::object output = held.attr("get")("output");
    if (py::isinstance<py::dict>(output) && utils::strings::has_text(output.attr("get")("title")) &&
        utils::strings::has_text(output.attr("get")("summary"))) {
        py::dict shown;
        for (const char* key : {"title", "summary", "text"})
            if (utils::strings::has_text(output.attr("get")(key))) shown[key] = output[key];
        fields["output"] = shown;
    }
    return fields;
}

// On the way out of a run, `e` its error or stop (none when it ended well), every check run of
// this run that GitHub holds open is completed: each of `queued` as not finished, `running` (the
// step whose run the error left) as failed and the others, and all of them on a stop, as cancelled.
// Each is read first: one that GitHub holds as completed (a completion whose answer was lost) keeps
// its result, and so does one that cannot be read when a completion was sent for it. Then the marks
// of `lost` are looked up once more: a check run GitHub stored after the last look-up, open, is
// completed beside the one that reports its step (twin_completion), or, when the step has none, as
// its step's. Each request waits a short while for an answer, and the completions are sent again
// as any completion is; all of it ends within WAY_OUT_BOUND. A stop meanwhile waits for it, and its
// own errors are dropped, as the run's error is the one to report.
void complete_open_check_runs(GithubCIBot& bot, const std::vector<QueuedStep>& queued,
                              const std::vector<LostCreate>& lost, const py::object& head_sha,
                              const py::error_already_set* e, const py::object& running) {
    if (e == nullptr && lost.empty()) return;
    stop_signals::Deferral finish_first;
    stop_signals::ExtraTime for_the_requests(github_requests::WAY_OUT_BOUND);
    github_requests::Deadline way_out(github_requests::WAY_OUT_BOUND);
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
            py::list held = marked_check_runs(bot, bot.clean_up_repo, create.name, head_sha,
                                              create.external_id, way_out.left(), longest_try);
            for (py::handle run : held) {
                py::object id = run.attr("id");
                py::object status = answered_field(run, "status");
                if (id.equal(create.registered_id) || status.equal(py::str("completed"))) continue;
                if (way_out.left() < 2 * longest_try) break;
                // A check run of no step is the step's own, which the run left unfinished.
                py::dict fields = create.registered_id.is_none()
                                      ? unfinished("CANCELLED", create.name, summary)
                                      : twin_completion(bot, create, id);
                complete(bot.clean_up_repo.attr("get_check_run")(id), fields);
            }
        } catch (...) {
            // Left as it is: the run's own error, or its outcome, stands.
        }
    }
}

// The names of the inputs a step's `run` takes: its Python signature, or, for a compiled `run`
// whose signature Python cannot read, the names the step class declares.
py::list declared_inputs(const py::object& step) {
    py::object inspect = imports::inspect();
    py::object signature;
    try {
        signature = inspect.attr("signature")(step.attr("run"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::list(step.attr("run_inputs"));
    }
    py::object parameter = inspect.attr("Parameter");
    py::object by_name = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object keyword_only = parameter.attr("KEYWORD_ONLY");
    py::list names;
    for (py::handle p : signature.attr("parameters").attr("values")()) {
        py::object kind = p.attr("kind");
        if (kind.equal(by_name) || kind.equal(keyword_only)) names.append(p.attr("name"));
    }
    return names;
}

void run_steps(GithubCIBot& bot, py::kwargs inputs) {
    // Checked before the first check run is created: a refused name leaves nothing queued.
    py::str schema(ci_schema(bot));
    py::object head_sha = bot.pull_request.attr("head").attr("sha");
    std::vector<QueuedStep> queued;
    std::vector<LostCreate> lost;
    py::object running = py::none();
    try {
        for (py::handle step_type : bot.config.attr("steps")) {
            queued.push_back(queue_step(bot, step_type(), head_sha, lost));
            bot.queued_ci_steps.append(queued.back().step);
        }
        for (const QueuedStep& entry : queued) {
            running = entry.step;
            py::dict available(inputs);
            available["ci_schema"] = schema;
            py::dict given;
            for (py::handle name : declared_inputs(entry.step))
                if (available.contains(name)) given[name] = available[name];
            entry.step.attr("run")(**given);
        }
    } catch (py::error_already_set& e) {
        // No check run of this run stays queued or in progress when it ends early.
        complete_open_check_runs(bot, queued, lost, head_sha, &e, running);
        throw;
    }
    // Nor when it ends well: a create GitHub stored after it was looked up.
    complete_open_check_runs(bot, queued, lost, head_sha, nullptr, py::none());
}

}  // namespace

void register_github_bot(py::module_& m) {
    m.attr("HEADER") = py::str(HEADER);

    using namespace hints;
    py::class_<CIConfig>(m, "CIConfig", py::dynamic_attr())
        .def(py::init([](decltype(CIConfig::steps) steps) { return CIConfig{std::move(steps)}; }),
             "steps"_a)
        .def_readwrite("steps", &CIConfig::steps);

    py::class_<GithubCIBot> cls(m, "GithubCIBot", py::dynamic_attr());
    cls.def(
           py::init(typed<GithubCIBot(Text, decltype(GithubCIBot::config), Optional<GithubEvent>,
                                      OptionalText, Optional<Named<"github.Github">>)>(&construct)),
           "token"_a, "config"_a, "event"_a = py::none(), "github_api_url"_a = py::none(),
           "client"_a = py::none())
        .def_readonly("_token", &GithubCIBot::token)
        .def_readonly("_client", &GithubCIBot::client)
        .def_readonly("_event", &GithubCIBot::event)
        .def_readonly("_repo", &GithubCIBot::repo)
        .def_readonly("_pull_request", &GithubCIBot::pull_request)
        .def_readonly("_issue", &GithubCIBot::issue)
        .def_readwrite("config", &GithubCIBot::config)
        .def_property_readonly("queued_ci_steps",
                               typed<List<CIStep>(const GithubCIBot&)>(
                                   [](const GithubCIBot& bot) { return bot.queued_ci_steps; }))
        .def_property_readonly("ci_schema", &ci_schema)
        .def("create_or_update_comment", &create_or_update_comment, "contents"_a)
        .def("run_steps", typed<void(GithubCIBot&, py::KWArgs<Anything>)>(&run_steps))
        .def("__repr__", [](const GithubCIBot& bot) {
            // The token stays out of any text that describes the bot.
            py::object info = bot.event.attr("pull_request_info");
            return "<GithubCIBot " + py::str(info.attr("full_repo_path")).cast<std::string>() +
                   "#" + py::str(info.attr("pr_number")).cast<std::string>() + ">";
        });
    cls.attr("HEADER") = py::str(HEADER);
}

}  // namespace kv::cli::ci::github_bot
