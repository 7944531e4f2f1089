// The GitHub CI bot: looks up the pull request of the event, queues one check run per configured
// step and runs the steps with the inputs each declares; its comment, its check runs' life and its
// look-ups are defined by concern in src/cli/ci/github_bot/.
#include "cli/ci/github_bot.hpp"

#include <cctype>
#include <string>
#include <vector>

#include "cli/ci/github_bot/internal.hpp"
#include "cli/ci/github_requests.hpp"
#include "cli/utils/strings.hpp"
#include "py/bounded_stop.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"

namespace kv::cli::ci::github_bot {

namespace {

constexpr const char* kModels = "kestrovan.cli.ci.github_models";
constexpr const char* kSchemaPrefix = "kestrovan_ci_";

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
    return strict_lazy(client).attr("get_repo")(full_repo_path);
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
    bot.clean_up_issue = bot.clean_up_repo.attr("get_issue")(number);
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

// The way out of a run, `e` its error or stop (none when it ended well): the check runs GitHub
// holds open completed (complete_open_check_runs), then, when a create of the bot's comment lost
// its answer, a twin that GitHub stored late is deleted (settle_comment). All of it ends within
// WAY_OUT_BOUND, each request waiting a short while for an answer; a stop meanwhile waits for it,
// and its own errors are dropped, as the run's error, or its outcome, is the one that stands.
void leave(GithubCIBot& bot, const std::vector<QueuedStep>& queued,
           const std::vector<LostCreate>& lost, const py::object& head_sha,
           const py::error_already_set* e, const py::object& running) {
    if (e == nullptr && lost.empty() && !bot.comment_create_lost) return;
    stop_signals::Deferral finish_first;
    stop_signals::ExtraTime for_the_requests(github_requests::WAY_OUT_BOUND);
    github_requests::Deadline way_out(github_requests::WAY_OUT_BOUND);
    complete_open_check_runs(bot, queued, lost, head_sha, e, running, way_out);
    if (!bot.comment_create_lost) return;
    try {
        settle_comment(bot, bot.clean_up_issue, way_out);
    } catch (py::error_already_set& failed) {
        if (!failed.matches(PyExc_Exception)) throw;
    }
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
        leave(bot, queued, lost, head_sha, &e, running);
        throw;
    }
    // Nor when it ends well: a create GitHub stored after it was looked up.
    leave(bot, queued, lost, head_sha, nullptr, py::none());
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
