// The GitHub CI bot: looks up the pull request of the event, queues one check run per configured
// step, runs the steps with the inputs each declares, and keeps one summary comment up to date.
#include "cli/ci/github_bot.hpp"

#include <cctype>
#include <string>

#include "cli/ci/github_models.hpp"
#include "cli/ci/steps/base.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::github_bot {

namespace {

constexpr const char* kModels = "kestrovan.cli.ci.github_models";
constexpr const char* kSchemaPrefix = "kestrovan_ci_";

// Seconds the client waits for GitHub to connect and to answer, per try.
constexpr int kTimeoutSeconds = 15;

// The client's own default resends every call, POST included, at once and up to ten times: a slow
// or failing GitHub then gets the same comment or check run many times over. Only reads are tried
// again, up to three times, with a growing pause (none, then 1 s, then 2 s); a call that creates
// or changes something is sent once, and its failure is the caller's. Retry-After is not waited
// for, so a read gives up within a bounded time; the last answer is handed back so that its
// status shows.
py::object read_only_retry() {
    py::set methods;
    methods.add(py::str("GET"));
    methods.add(py::str("HEAD"));
    py::list statuses;
    for (int status : {429, 500, 502, 503, 504}) statuses.append(status);
    return imports::urllib3_retry().attr("Retry")(
        "total"_a = 3, "other"_a = 0, "allowed_methods"_a = py::frozenset(methods),
        "status_forcelist"_a = statuses, "backoff_factor"_a = 0.5,
        "respect_retry_after_header"_a = false, "raise_on_status"_a = false);
}

// Built through `github.Github` looked up at call time, so that a test can substitute it.
py::object build_client(const py::object& token, const py::object& github_api_url) {
    py::object github = imports::github();
    py::dict settings;
    if (utils::strings::has_text(token))
        settings["auth"] = github.attr("Auth").attr("Token")(token);
    if (utils::strings::has_text(github_api_url)) settings["base_url"] = github_api_url;
    settings["timeout"] = kTimeoutSeconds;
    settings["retry"] = read_only_retry();
    return github.attr("Github")(**settings);
}

py::object fetched(py::object object) {
    if (py::hasattr(object, "complete")) object.attr("complete")();
    return object;
}

GithubCIBot construct(py::object token, py::object config, py::object event,
                      py::object github_api_url, py::object client) {
    GithubCIBot bot;
    bot.token = token;
    if (utils::strings::has_text(token))
        utils::strings::add_secret(py::str(token).cast<std::string>());
    bot.client = client.is_none() ? build_client(token, github_api_url) : client;
    bot.event =
        event.is_none() ? imports::module(kModels).attr("GithubEvent").attr("from_env")() : event;
    py::object info = bot.event.attr("pull_request_info");
    bot.repo = bot.client.attr("get_repo")(info.attr("full_repo_path"), "lazy"_a = true);
    // Objects of a lazy repository are lazy too: fetch both now, as the run relies on the pull
    // request as it was when the bot was made.
    bot.pull_request = fetched(bot.repo.attr("get_pull")(info.attr("pr_number")));
    bot.issue = fetched(bot.repo.attr("get_issue")(info.attr("pr_number")));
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

void create_or_update_comment(const GithubCIBot& bot, const std::string& contents) {
    py::str body = steps::base::fit_github_text(py::str(HEADER + contents));
    const std::string header = HEADER;
    for (py::handle comment : bot.issue.attr("get_comments")()) {
        py::object text = comment.attr("body");
        if (py::isinstance<py::str>(text) && text.cast<std::string>().starts_with(header)) {
            comment.attr("edit")(body);
            return;
        }
    }
    bot.issue.attr("create_comment")(body);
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
    py::object queued = github_models::GithubCheckStatus().attr("QUEUED");
    py::list steps;
    for (py::handle step_type : bot.config.attr("steps")) {
        py::object step = step_type();
        py::object check_run = bot.repo.attr("create_check_run")(
            "name"_a = step.attr("name"), "head_sha"_a = head_sha, "status"_a = queued);
        step.attr("register_check_run")(check_run);
        bot.queued_ci_steps.append(step);
        steps.append(step);
    }
    for (py::handle handle : steps) {
        py::object step = py::reinterpret_borrow<py::object>(handle);
        py::dict available(inputs);
        available["ci_schema"] = schema;
        py::dict given;
        for (py::handle name : declared_inputs(step))
            if (available.contains(name)) given[name] = available[name];
        step.attr("run")(**given);
    }
}

}  // namespace

void register_github_bot(py::module_& m) {
    m.attr("HEADER") = py::str(HEADER);

    py::class_<CIConfig>(m, "CIConfig", py::dynamic_attr())
        .def(py::init([](py::object steps) { return CIConfig{std::move(steps)}; }), "steps"_a)
        .def_readwrite("steps", &CIConfig::steps);

    py::class_<GithubCIBot> cls(m, "GithubCIBot", py::dynamic_attr());
    cls.def(py::init(&construct), "token"_a, "config"_a, "event"_a = py::none(),
            "github_api_url"_a = py::none(), "client"_a = py::none())
        .def_readonly("_token", &GithubCIBot::token)
        .def_readonly("_client", &GithubCIBot::client)
        .def_readonly("_event", &GithubCIBot::event)
        .def_readonly("_repo", &GithubCIBot::repo)
        .def_readonly("_pull_request", &GithubCIBot::pull_request)
        .def_readonly("_issue", &GithubCIBot::issue)
        .def_readwrite("config", &GithubCIBot::config)
        .def_readonly("queued_ci_steps", &GithubCIBot::queued_ci_steps)
        .def_property_readonly("ci_schema", &ci_schema)
        .def("create_or_update_comment", &create_or_update_comment, "contents"_a)
        .def("run_steps", &run_steps)
        .def("__repr__", [](const GithubCIBot& bot) {
            // The token stays out of any text that describes the bot.
            py::object info = bot.event.attr("pull_request_info");
            return "<GithubCIBot " + py::str(info.attr("full_repo_path")).cast<std::string>() +
                   "#" + py::str(info.attr("pr_number")).cast<std::string>() + ">";
        });
    cls.attr("HEADER") = py::str(HEADER);
}

}  // namespace kv::cli::ci::github_bot
