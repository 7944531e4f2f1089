// The GitHub CI bot: looks up the pull request of the event, queues one check run per configured
// step, runs the steps with the inputs each declares, and keeps one summary comment up to date.
#include "cli/ci/github_bot.hpp"

#include <cctype>
#include <functional>
#include <optional>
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

// The repository handle of `client`, made without a request.
py::object lazy_repo(const py::object& client, const py::object& full_repo_path) {
    return client.attr("withLazy")(true).attr("get_repo")(full_repo_path);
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

// After a create that failed with `e`: when GitHub may have carried it out all the same (no answer
// in time, a dropped connection, or a server error), what `look_up` finds of its work; None
// otherwise. A look-up that fails itself finds nothing: the write's own error is the one that
// counts.
py::object found_if_done(const py::error_already_set& e,
                         const std::function<py::object()>& look_up) {
    if (!github_requests::may_have_been_done(e)) return py::none();
    try {
        return look_up();
    } catch (py::error_already_set& failed) {
        if (!failed.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// Who the token writes as, (login, type). GET /user is asked once per bot. A GitHub App's
// installation token, an Actions run's included, may not read it (403 "Resource not accessible by
// integration"); what such a token writes is its app's `<app-slug>[bot]`, a Bot: the app that a
// check run of this run names, once one was created, and otherwise unknown, (None, "Bot").
py::object token_identity(GithubCIBot& bot) {
    if (bot.identity.is_none()) {
        try {
            bot.identity = github_requests::with_rereads("GET /user", [&] {
                py::object user = fetched(bot.client.attr("get_user")());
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

// Whether `comment` is the bot's: it begins with the header and the token's identity wrote it (for
// an app's token whose app is unknown, a Bot wrote it). A comment of anyone else, a person's above
// all, stays theirs, whatever it begins with.
bool is_bots_comment(py::handle comment, const py::object& identity) {
    const std::string header = HEADER;
    py::object text = comment.attr("body");
    if (!py::isinstance<py::str>(text) || !text.cast<std::string>().starts_with(header))
        return false;
    py::object user = comment.attr("user");
    if (user.is_none()) return false;
    py::object login = identity[py::int_(0)];
    return (login.is_none() || py::object(user.attr("login")).equal(login)) &&
           py::object(user.attr("type")).equal(identity[py::int_(1)]);
}

// The route of the pull request's issue followed by `rest`.
std::string issue_route(const GithubCIBot& bot, const std::string& rest) {
    return repo_route(
        bot.event,
        "/issues/" + str_of(bot.event.attr("pull_request_info").attr("pr_number")) + rest);
}

// The bot's first comment on the pull request in listing order, but for those of `passed` (ids);
// or None.
py::object bots_comment(GithubCIBot& bot, const py::set& passed = py::set()) {
    py::object identity = token_identity(bot);
    return github_requests::with_rereads("GET " + issue_route(bot, "/comments"), [&] {
        for (py::handle comment : bot.issue.attr("get_comments")())
            if (is_bots_comment(comment, identity) && !passed.contains(comment.attr("id")))
                return py::reinterpret_borrow<py::object>(comment);
        return py::object(py::none());
    });
}

// The comment `id` when its body is `body`; or None. Read through the client of the writes, which
// makes one try.
py::object comment_with_body(const GithubCIBot& bot, const py::object& id, const py::str& body) {
    py::object comment = fetched(bot.write_issue.attr("get_comment")(id));
    return py::object(comment.attr("body")).equal(body) ? comment : py::none();
}

// Whether GitHub refused the edit of a comment as not the token's: another app's comment, which
// an app may not edit (403), or one the token may not see (404). A rate limit is no such refusal.
bool refused_as_not_the_tokens(const py::error_already_set& e) {
    int status = github_requests::github_status(e);
    return (status == 403 && !github_requests::is_rate_limited(e)) || status == 404;
}

void create_or_update_comment(GithubCIBot& bot, const std::string& contents) {
    py::str body = steps::base::fit_comment_body(py::str(HEADER + contents));
    py::set refused;
    for (py::object comment = bots_comment(bot); !comment.is_none();
         comment = bots_comment(bot, refused)) {
        py::object id = comment.attr("id");
        try {
            // An edit sets the body: sent again after GitHub's passing failures, unless the
            // comment reads as sent already.
            github_requests::with_resends(
                github_requests::request_name("PATCH", comment),
                [&] { return bot.write_issue.attr("get_comment")(id).attr("edit")(body); },
                [&] { return !comment_with_body(bot, id, body).is_none(); },
                github_requests::answer_wait(bot.write_issue));
            return;
        } catch (py::error_already_set& e) {
            // Another app's comment that only looked like the bot's (its own app unknown): the
            // bot's is a later one, or a new one.
            if (!refused_as_not_the_tokens(e)) throw;
            refused.add(id);
        }
    }
    try {
        github_requests::with_rate_limit_waits("POST " + issue_route(bot, "/comments"), [&] {
            return bot.write_issue.attr("create_comment")(body);
        });
    } catch (py::error_already_set& e) {
        // Posted all the same: a second comment would repeat it.
        if (found_if_done(e, [&] { return bots_comment(bot, refused); }).is_none()) throw;
    }
}

// The check runs on the head commit that a create marked with `external_id`, in listing order.
// The mark is new with each step, so no check run made before (an earlier run's, of the same name)
// can pass for one of them.
py::list marked_check_runs(const GithubCIBot& bot, const py::object& name,
                           const py::object& head_sha, const py::str& external_id) {
    return github_requests::with_rereads(
        "GET " + repo_route(bot.event, "/commits/" + str_of(head_sha) + "/check-runs"), [&] {
            py::list marked;
            py::object runs =
                bot.repo.attr("get_commit")(head_sha).attr("get_check_runs")("check_name"_a = name);
            for (py::handle run : runs)
                if (py::object(run.attr("external_id")).equal(external_id)) marked.append(run);
            return py::object(marked);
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
        py::object twin = bot.write_repo.attr("get_check_run")(run.attr("id"));
        py::dict output;
        output["title"] = str_of(name) + " was made twice";
        output["summary"] =
            "GitHub's answer to this check run's create was lost, and it was made "
            "again: check run " +
            str_of(newest.attr("id")) + " reports this check.";
        try {
            github_requests::with_resends(
                github_requests::request_name("PATCH", twin),
                [&] {
                    return twin.attr("edit")(
                        "status"_a = github_models::GithubCheckStatus().attr("COMPLETED"),
                        "conclusion"_a = github_models::GithubCheckConclusion().attr("NEUTRAL"),
                        "output"_a = output);
                },
                [] { return false; }, github_requests::answer_wait(twin));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return newest;
}

// Notes the app that created `check_run` (a create's answer names it): what that app's token
// writes is its "<slug>[bot]". Nothing is noted when the answer does not say.
void note_app(GithubCIBot& bot, const py::object& check_run) {
    if (!bot.app_login.is_none()) return;
    try {
        py::object app = check_run.attr("app");
        if (app.is_none()) return;
        py::object slug = app.attr("slug");
        if (utils::strings::has_text(slug)) bot.app_login = py::str(str_of(slug) + "[bot]");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// A step and the id of its check run (kept, as reading the id of a lazy handle would fetch it).
struct QueuedStep {
    py::object step;
    py::object check_run_id;
};

// Creates the queued check run of a step and registers it with the step. When GitHub may have made
// it without saying so (no answer in time, a dropped connection, or a server error), the check run
// it made is looked up and taken; when GitHub does not hold it, it is made once more and looked up
// again (made_again). Only when GitHub holds none does the error stand.
QueuedStep queue_step(GithubCIBot& bot, py::object step, const py::object& head_sha) {
    py::object name = step.attr("name");
    py::str external_id("kestrovan-" + str_of(imports::os().attr("urandom")(16).attr("hex")()));
    std::function<py::object()> create = [&] {
        py::object made = github_requests::with_rate_limit_waits(
            "POST " + repo_route(bot.event, "/check-runs"), [&] {
                return bot.write_repo.attr("create_check_run")(
                    "name"_a = name, "head_sha"_a = head_sha,
                    "status"_a = github_models::GithubCheckStatus().attr("QUEUED"),
                    "external_id"_a = external_id);
            });
        note_app(bot, made);
        return made;
    };
    std::function<py::list()> look_up = [&] {
        return marked_check_runs(bot, name, head_sha, external_id);
    };
    py::object check_run;
    py::object id;
    try {
        check_run = create();
        id = check_run.attr("id");
    } catch (py::error_already_set& e) {
        py::object found = found_if_done(e, [&] { return py::object(look_up()); });
        if (found.is_none()) throw;
        py::list held = py::len(found) > 0 ? py::list(found) : made_again(e, create, look_up);
        id = newest_of(bot, name, held).attr("id");
        // Its edits go through the client of the writes, like those of a check run created here.
        check_run = bot.write_repo.attr("get_check_run")(id);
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

// On the way out of a failed or stopped run: every check run of `queued` still open is completed,
// once, as not finished: `running` (the step whose run the error left) as failed, the others, and
// all of them on a stop, as cancelled. Each is read first: one that GitHub holds as completed (a
// completion whose answer was lost) keeps its result, and so does one that cannot be read when a
// completion was sent for it. Best effort, each request with a short wait (to connect and to
// answer); a stop meanwhile waits for it, for that long, and its own errors are dropped, as the
// run's error is the one to report.
void complete_open_steps(const GithubCIBot& bot, const std::vector<QueuedStep>& queued,
                         const py::error_already_set& e, const py::object& running) {
    stop_signals::Deferral finish_first;
    // A read and an edit per check run, each of which may take its wait to connect and to answer.
    stop_signals::ExtraTime for_the_requests(static_cast<double>(queued.size()) * 4 *
                                             kCleanUpTimeoutSeconds);
    try {
        bool stopped = stop_signals::is_stop_request(e.value());
        py::str summary(why_unfinished(e));
        py::object conclusions = github_models::GithubCheckConclusion();
        py::object completed = github_models::GithubCheckStatus().attr("COMPLETED");
        for (const QueuedStep& entry : queued) {
            if (!py::isinstance<steps::base::BaseCIStep>(entry.step)) continue;
            auto& step = entry.step.cast<steps::base::BaseCIStep&>();
            py::object check_run = bot.clean_up_repo.attr("get_check_run")(entry.check_run_id);
            if (steps::base::may_hold_completion(step, check_run)) continue;
            bool failed = !stopped && entry.step.is(running);
            py::dict output;
            output["title"] = str_of(entry.step.attr("name")) + " did not finish";
            output["summary"] = summary;
            try {
                check_run.attr("edit")(
                    "status"_a = completed,
                    "conclusion"_a = conclusions.attr(failed ? "FAILURE" : "CANCELLED"),
                    "output"_a = output);
                step.concluded = true;
                step.title = output["title"];
                step.summary = summary;
            } catch (py::error_already_set&) {
                // Left open: GitHub did not take it in time, and the run's own error stands.
            }
        }
    } catch (...) {
        // Nothing of the clean-up may take the place of the run's own error.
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
    py::object running = py::none();
    try {
        for (py::handle step_type : bot.config.attr("steps")) {
            queued.push_back(queue_step(bot, step_type(), head_sha));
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
        complete_open_steps(bot, queued, e, running);
        throw;
    }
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
