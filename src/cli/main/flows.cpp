// The CI flows of the command line, `ci` and `refresh`: the sub-commands that run a whole workflow
// from the environment's settings (part of kestrovan.cli.main). They print no result: their output
// is their Logger's lines, and an error ends the process with its trace and exit status 1 after
// one failure line.
#include <string>

#include "cli/dbt/dialect.hpp"
#include "cli/lib/logger.hpp"
#include "cli/main/internal.hpp"
#include "cli/project.hpp"
#include "cli/transition.hpp"
#include "cli/utils/strings.hpp"
#include "cloud/api.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/scopes.hpp"

namespace kv::cli::main {

namespace {

py::object environ() { return imports::os().attr("environ"); }

// The error's message line, then its trace.
void log_failure(const lib::logger::Logger& logger, const std::string& message,
                 const py::error_already_set& e) {
    scopes::HandlingGuard handling(e);
    logger.exception(message);
}

// Asks the cloud service for a workflow run of one kind. The run is bookkeeping: a refusal, and a
// request that fails on the way (refused connection, time-out, a base URL that is no URL), is the
// caller's to log, and the flow goes on. `on_failure` gets what follows the caller's line: nothing
// for a refusal, ": " and the error's message (tokens masked) for a failed request, which is then
// the exception being handled, so that a logged trace shows it. Without the service's address
// nothing is asked.
template <typename OnFailure>
void request_workflow_run(const lib::logger::Logger& logger, const char* function,
                          const std::string& org, const std::string& token, OnFailure on_failure) {
    if (cloud::api::configured_api_url().is_none()) {
        logger.info(std::string(cloud::api::API_URL_SETTING) +
                    " is not set: no workflow run requested");
        return;
    }
    py::object accepted;
    try {
        accepted = imports::module("kestrovan.cloud.workflows")
                       .attr(function)("org"_a = org, "token"_a = token);
    } catch (py::error_already_set& e) {
        if (!e.matches(imports::requests().attr("exceptions").attr("RequestException"))) throw;
        scopes::HandlingGuard handling(e);
        on_failure(": " + utils::strings::redact(err::message_of(e)));
        return;
    }
    if (!truth(accepted)) on_failure(std::string());
}

// Every entry of the JSON object in KESTROVAN_VARS becomes an environment variable; the whole
// object is checked before anything is set.
void apply_kestrovan_vars() {
    py::object text = environ().attr("get")("KESTROVAN_VARS", "{}");
    py::object value = imports::json().attr("loads")(text);
    const char* shape = "KESTROVAN_VARS must hold a JSON object whose values are all text";
    if (!py::isinstance<py::dict>(value)) err::value_error(shape);
    py::dict entries = value;
    for (auto [key, entry] : entries)
        if (!py::isinstance<py::str>(entry)) err::value_error(shape);
    for (auto [key, entry] : entries) environ()[key] = entry;
}

// A setting that must be present and not empty; either way a missing one is named in words.
void require_setting(const lib::logger::Logger& logger, const char* name) {
    py::object value = environ().attr("get")(name);
    if (!value.is_none() && !py::str(value).cast<std::string>().empty()) return;
    std::string message = std::string(name) + " environment variable not set";
    logger.error(message);
    err::exception(message);
}

py::object dialect_setting() { return dbt::dialect::DBTDialect()(environ()["DIALECT"]); }
py::object version_setting() { return dbt::dialect::DBTVersion()(environ()["DBT_VERSION"]); }

// dbt and the adapter installed at the configured release; the outcome is only logged.
void set_up_dbt(const lib::logger::Logger& logger, const char* line) {
    logger.info(line);
    py::object dialect = dialect_setting();
    py::object version = version_setting();
    py::tuple outcome = imports::module("kestrovan.cli.lib.install")
                            .attr("setup_dbt")("dialect"_a = dialect, "version"_a = version);
    logger.info(py::str(outcome[0]));
    logger.info(py::str(outcome[1]));
}

// Runs `work`; an ordinary error is logged once as `prefix` + its message (secrets masked) with
// its trace, and travels on.
template <typename Work>
void logged_on_failure(const lib::logger::Logger& logger, const std::string& prefix,
                       bool with_message, Work work) {
    try {
        work();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_failure(logger,
                    with_message ? prefix + utils::strings::redact(err::message_of(e)) : prefix, e);
        throw;
    }
}

// The three options of a flow; both tokens are secrets from here on.
struct FlowOptions {
    std::string org;
    std::string github_token;
    std::string token;
};

FlowOptions flow_options(const py::kwargs& options) {
    FlowOptions out{py::str(options["org_id"]), py::str(options["github_token"]),
                    py::str(options["token"])};
    utils::strings::add_secret(out.github_token);
    utils::strings::add_secret(out.token);
    // Read once the options were: the variables leave the environment, so that neither dbt (nor a
    // project's env_var()) nor any child process of the flow inherits a token.
    for (const char* name : {kGithubTokenSetting, kTokenSetting}) {
        py::object value = environ().attr("pop")(name, py::none());
        if (utils::strings::has_text(value)) utils::strings::add_secret(py::str(value));
    }
    return out;
}

// The GitHub event of the run, read from GITHUB_EVENT_PATH and checked to name a pull request:
// a bad event file is refused before any download or dbt run.
py::object checked_event() {
    py::object event =
        imports::module("kestrovan.cli.ci.github_models").attr("GithubEvent").attr("from_env")();
    // Read now (an attribute accessor alone reads nothing): it parses the pull request's URL.
    py::object info = event.attr("pull_request_info");
    return event;
}

// The CI steps in their order, looked up in their modules.
py::list ci_steps() {
    py::list steps;
    steps.append(imports::module("kestrovan.cli.ci.steps.slim_ci").attr("SlimCICheck"));
    steps.append(
        imports::module("kestrovan.cli.ci.steps.breaking_changes").attr("BreakingChangesCheck"));
    steps.append(
        imports::module("kestrovan.cli.ci.steps.cost_optimization").attr("CostOptimizationCheck"));
    return steps;
}

// How long the schema drop may run its queries after a stop before they are cancelled.
constexpr double kDropSeconds = 30.0;

// Drops the pull request's schema when KESTROVAN_DELETE_CI_SCHEMA says so ("true", in any case):
// after the checks, and on the way out of a run that failed or was stopped after they began. A
// stop meanwhile waits for the drop; the drop's own error is logged, then raised.
void drop_ci_schema(const lib::logger::Logger& logger, const py::object& transition,
                    const py::object& bot) {
    std::string deletion =
        py::str(environ().attr("get")("KESTROVAN_DELETE_CI_SCHEMA", "true").attr("lower")());
    if (deletion != "true") return;
    project::CleanUp finish_first(kDropSeconds);
    logged_on_failure(logger, "Failed to delete ci schema in database", false, [&] {
        logger.info("Deleting ci schema in database...");
        py::tuple dropped =
            imports::module("kestrovan.cli.ci.checks.slim_ci")
                .attr("delete_ci_schemas")(transition.attr("after"), bot.attr("ci_schema"));
        // A drop dbt reports as failed leaves the schema behind: say so, though the checks'
        // outcome stands.
        if (!dropped[2].cast<bool>()) {
            logger.error("Failed to delete ci schema in database");
            logger.info(py::str(dropped[0]));
            logger.info(py::str(dropped[1]));
        }
    });
}

}  // namespace

void ci_body(py::kwargs options) {
    FlowOptions flow = flow_options(options);
    lib::logger::Logger logger(flow.org);
    request_workflow_run(logger, "create_ci_workflow_run", flow.org, flow.token,
                         [&](const std::string& why) {
                             logger.exception("Failed to create CI workflow run" + why);
                         });
    logged_on_failure(logger, "CI Failed: ", true, [&] {
        apply_kestrovan_vars();
        require_setting(logger, "DBT_VERSION");
        require_setting(logger, "DIALECT");
        py::object event = checked_event();

        py::object env = environ();
        // Local base artifacts (an empty value counts) are built before use; downloaded ones
        // are ready.
        bool requires_hydration = env.contains("ARTIFACTS_PATH");
        py::object artifacts_dir =
            requires_hydration
                ? py::object(env["ARTIFACTS_PATH"])
                : imports::module("kestrovan.cloud.artifacts")
                      .attr("get_artifacts")("token"_a = flow.token, "org"_a = flow.org,
                                             "target_filepath"_a = "artifacts/root/target");

        set_up_dbt(logger, "setting up dbt...");

        py::object project_dir = env.attr("get")("DBT_ROOT_PATH", ".");
        py::object target_dir = imports::os_path().attr("join")(project_dir, "kestrovan-target");
        py::object dialect = dialect_setting();
        py::object version = version_setting();
        py::object transition = transition::DBTTransition().attr("create_for_ci")(
            "project_dir"_a = project_dir, "target_dir"_a = target_dir,
            "artifacts_dir_main"_a = artifacts_dir, "dialect"_a = dialect, "version"_a = version,
            "artifacts_dir_last_run"_a = env.attr("get")("KESTROVAN_ARTIFACTS_DIR_LAST_RUN"));

        logger.info("Hydrating dev environment...");
        if (requires_hydration) {
            py::list run_command;
            run_command.append("run");
            // A failed base build does not stop the flow: the checks report what follows.
            transition.attr("before").attr("run_dbt_command")(run_command);
        }

        py::object bot_module = imports::module("kestrovan.cli.ci.github_bot");
        py::object config = bot_module.attr("CIConfig")("steps"_a = ci_steps());
        logger.info("Running CI Checks...");
        py::object bot = bot_module.attr("GithubCIBot")("token"_a = flow.github_token,
                                                        "github_api_url"_a = env["GITHUB_API_URL"],
                                                        "config"_a = config, "event"_a = event);
        try {
            logged_on_failure(logger, "CI Checks Failed ", true, [&] {
                bot.attr("run_steps")("transition"_a = transition, "retry"_a = false,
                                      "create_comment"_a = bot.attr("create_or_update_comment"));
            });
        } catch (py::error_already_set&) {
            // The bot has completed the check runs left open; the schema that the build may have
            // made goes as well. The run's own error is the one that travels on.
            if (py::len(bot.attr("queued_ci_steps")) > 0) {
                try {
                    drop_ci_schema(logger, transition, bot);
                } catch (...) {
                    // Logged by the drop; the run's own error is the one to report.
                }
            }
            throw;
        }
        logger.info("CI Checks Done");
        drop_ci_schema(logger, transition, bot);
    });
}

namespace {

// One dbt stage of the refresh, judged by dbt's success flag: its lines logged, a failure raised.
// `error_text_level` is the level of the failed run's error text.
void judge_stage(const lib::logger::Logger& logger, const std::string& stage, py::tuple run,
                 const std::string& error_text_level) {
    if (!run[2].cast<bool>()) {
        logger.error("❌ dbt " + stage + " failed");
        logger.info(py::str(run[0]));
        if (error_text_level == "error")
            logger.error(py::str(run[1]));
        else
            logger.info(py::str(run[1]));
        err::exception("dbt " + stage + " failed");
    }
    logger.info("✅ dbt " + stage + " successful");
    logger.info(py::str(run[0]));
}

}  // namespace

void refresh_body(py::kwargs options) {
    FlowOptions flow = flow_options(options);
    const std::string& org = flow.org;
    const std::string& token = flow.token;
    lib::logger::Logger logger(org);
    request_workflow_run(logger, "create_refresh_artifacts_workflow_run", org, token,
                         [&](const std::string& why) {
                             logger.error("Failed to create refresh artifacts workflow run" + why);
                         });
    logged_on_failure(logger, "Refresh Failed: ", true, [&] {
        apply_kestrovan_vars();
        require_setting(logger, "DBT_VERSION");
        require_setting(logger, "DIALECT");

        py::object root = environ().attr("get")("DBT_ROOT_PATH", ".");
        py::object dialect = dialect_setting();
        py::object version = version_setting();
        py::object project = project::DBTProject()(
            "dbt_root_path"_a = root, "target_path"_a = "kestrovan-target", "dialect"_a = dialect,
            "version"_a = version, "manifest_req"_a = false, "catalog_req"_a = false);

        set_up_dbt(logger, "[dbt] setting up dbt...");

        logger.info("Running dbt deps...");
        py::list deps_command;
        deps_command.append("deps");
        judge_stage(logger, "deps", project.attr("run_dbt_command")(deps_command), "info");
        // Judged by dbt's own verdict alone: a parse that failed is never uploaded, whatever it
        // wrote to its error stream.
        judge_stage(logger, "parse", project.attr("dbt_parse")(), "error");

        py::object ref = environ().attr("get")("GITHUB_REF");
        if (!utils::strings::has_text(ref)) ref = py::str("unknown");
        py::object answer =
            imports::module("kestrovan.cloud.artifacts")
                .attr("save_artifacts")("org"_a = org, "ref"_a = ref, "dbt_project"_a = project,
                                        "token"_a = token);
        std::string shown =
            py::str(imports::json().attr("dumps")(answer, "indent"_a = 2, "ensure_ascii"_a = true));
        logger.info(utils::strings::redact(shown));
    });
}

}  // namespace kv::cli::main
