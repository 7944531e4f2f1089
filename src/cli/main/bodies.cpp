// The bodies of the project sub-commands: each builds its DBTProject from the options, calls the
// feature function of its subsystem and prints the outcome as one CommandResult line.
#include <optional>
#include <string>

#include "cli/ci/checks/slim_ci.hpp"
#include "cli/dbt/errors.hpp"
#include "cli/lib/errors.hpp"
#include "cli/lib/install.hpp"
#include "cli/lineage/lineage.hpp"
#include "cli/lineage/parse.hpp"
#include "cli/main.hpp"
#include "cli/main/internal.hpp"
#include "cli/modify_yaml.hpp"
#include "cli/preview/describe.hpp"
#include "cli/preview/query.hpp"
#include "cli/preview/validate.hpp"
#include "cli/project.hpp"
#include "cli/transition.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/json.hpp"

namespace kv::cli::main {

namespace {

// A project whose dbt_project.yml cannot be read for what stands under its name (a link that
// leads nowhere, a pipe, a folder) is answered as a refused dbt run is, in one line naming it;
// whether it was.
bool answered_unusable_project(py::handle project_dir) {
    auto why = project::unusable_project_yml(project_dir);
    if (why) print_result(dbt::errors::command_result(false, py::str(""), py::str(*why)));
    return why.has_value();
}

// A DBTProject from the four project options, by keyword, plus any further keywords; none for a
// project answered as above.
std::optional<py::object> build_project(const py::kwargs& options,
                                        py::kwargs extra = py::kwargs()) {
    if (answered_unusable_project(options["project_dir"])) return std::nullopt;
    extra["dbt_root_path"] = options["project_dir"];
    extra["target_path"] = options["target_dir"];
    extra["dialect"] = options["dialect"];
    extra["version"] = options["version"];
    return project::DBTProject()(**extra);
}

void print_run(py::tuple run) {
    print_result(dbt::errors::command_result(run[2].cast<bool>(), run[0], run[1]));
}

}  // namespace

void parse_body(py::kwargs options) {
    if (auto project = build_project(options)) print_run(project->attr("dbt_parse")());
}

void docs_generate_body(py::kwargs options) {
    if (auto project = build_project(options)) print_run(project->attr("dbt_docs_generate")());
}

void compile_body(py::kwargs options) {
    py::object node_ids = options["node_id"];
    bool manifest_req = py::len(node_ids) > 1 ||
                        options["predecessor_depth"].cast<long long>() > 0 ||
                        options["successor_depth"].cast<long long>() > 0;
    py::kwargs extra;
    extra["deferral_target_path"] = options["deferral_target_dir"];
    extra["manifest_req"] = manifest_req;
    auto project = build_project(options, extra);
    if (!project) return;
    print_run(project->attr("dbt_compile")(
        node_ids, "predecessor_depth"_a = options["predecessor_depth"],
        "successor_depth"_a = options["successor_depth"],
        "defer"_a = utils::strings::has_text(options["deferral_target_dir"])));
}

void get_body(py::kwargs options) {
    auto project = build_project(options);
    if (!project) return;
    // The key is the first extra word; without one the lookup fails and the command exits 1.
    py::object key = options["ctx"].attr("args")[py::int_(0)];
    std::string name = py::str(key);
    if (name == "dialect" || name == "version") {
        print_result(dbt::errors::command_result(true, project->attr(name.c_str()).attr("value"),
                                                 py::str("")));
    } else {
        print_result(
            dbt::errors::command_result(false, py::str(""), py::str("Unknown key " + name)));
    }
}

namespace {

// A guarded body catches errors of its work (Exception and its kinds only: an interrupt or an exit
// request passes) and prints the failure form. Not after an answer line cut short by a failed
// write: a second line behind it would read as one broken answer, so the error escapes.
bool is_guarded_error(const py::error_already_set& e) {
    return e.matches(PyExc_Exception) && !answer_cut();
}

py::dict failure_form(const py::error_already_set& e) {
    return dbt::errors::command_result(false, py::str(""), py::str(err::message_of(e)));
}

}  // namespace

void dbt_body(py::kwargs options) {
    auto project = build_project(options);
    if (!project) return;
    py::dict printed;
    try {
        py::list command(options["ctx"].attr("args"));
        py::tuple run = project->attr("run_dbt_command")(
            command, "force_terminal"_a = options["force_terminal"]);
        printed = dbt::errors::command_result(run[2].cast<bool>(), run[0], run[1]);
    } catch (py::error_already_set& e) {
        if (!is_guarded_error(e)) throw;
        printed = failure_form(e);
    }
    print_result(printed);
}

void install_dbt_body(py::kwargs options) {
    std::string line;
    try {
        lib::install::SetupOutcome outcome =
            lib::install::setup_dbt_outcome(options["dialect"], options["version"]);
        // Keys in the order success, stderr, stdout; a failed installation is no success.
        py::dict result;
        result["success"] = outcome.installed;
        result["stderr"] = outcome.error;
        result["stdout"] = outcome.message;
        line = json::dumps(result);
    } catch (py::error_already_set& e) {
        if (!is_guarded_error(e)) throw;
        line = json::dumps(failure_form(e));
    }
    print_answer(line + "\n");
}

void write_yaml_body(py::kwargs options) {
    py::object data = options["data"];
    py::object file = options["file"];
    if (utils::strings::has_text(file)) data = modify_yaml::read_change_set_file(file);
    modify_yaml::modify_yaml(py::str(options["yaml_file_path"]), data);
}

namespace {

// One usage event per lineage request. Both the key and the endpoint are settings: without
// either, nothing leaves the process (the client's own default endpoint is never used).
void send_lineage_usage_event() {
    py::object environ = imports::os().attr("environ");
    py::object license = environ.attr("get")("KESTROVAN_KEY", "NA");
    py::object key = environ.attr("get")("KESTROVAN_POSTHOG_KEY");
    py::object host = environ.attr("get")("KESTROVAN_POSTHOG_HOST");
    if (!utils::strings::has_text(key) || !utils::strings::has_text(host)) return;
    py::object client = imports::module("posthog").attr("Posthog")(key, "host"_a = host);
    client.attr("capture")("distinct_id"_a = "cli_license:" + py::str(license).cast<std::string>(),
                           "event"_a = "kestrovan_cli.lineage");
}

}  // namespace

void lineage_body(py::kwargs options) {
    send_lineage_usage_event();
    auto built = build_project(options);
    if (!built) return;
    py::object project = *built;
    try {
        // The manifest and the catalog are read (and built when missing) as part of the work: what
        // stands in their place in the target folder, or in the target folder's, is answered as
        // any other failure of it, in one line.
        project.attr("mount_manifest")();
        project.attr("mount_catalog")();
        // One level fewer than asked. Table-only lineage takes it unclamped: 0 asks for no
        // upstream level in the table graph, which reaches one level further than the depth
        // given. Column lineage never goes below 0.
        py::object reduced = py::object(options["predecessor_depth"]) - py::int_(1);
        py::tuple answer;
        if (options["table_only"].cast<bool>()) {
            answer = lineage::parse::get_table_lineage_only(project, options["node_id"], reduced,
                                                            options["successor_depth"]);
        } else {
            answer = lineage::lineage::get_lineage(
                project, options["node_id"],
                reduced < py::int_(0) ? py::object(py::int_(0)) : reduced,
                options["successor_depth"], options["filter"], true);
        }
        py::list errors = lib::errors::error_forms(answer[2]);
        py::dict payload;
        payload["original_file_paths"] = answer[3];
        payload["lineage"] = answer[0];
        payload["table_lineage"] = answer[1];
        payload["errors"] = errors;
        // Written inside the guard: an answer that cannot be serialised or written becomes the
        // failure answer.
        print_result(dbt::errors::command_result(true, payload, py::str("")));
    } catch (py::error_already_set& e) {
        if (!is_guarded_error(e)) throw;
        print_result(failure_form(e));
    }
}

namespace {

// The frame of the warehouse sub-commands: the project is built unguarded, the driver's answer
// goes through the dbt-error adjustment, and any error of the work prints the failure form.
template <typename Driver>
void run_guarded_driver(Driver driver) {
    try {
        py::dict result = driver();
        // Printed inside the guard: an answer that cannot be serialised or written becomes the
        // failure answer.
        print_result(dbt::errors::adj_dbt_output(result["success"].cast<bool>(), result["stdout"],
                                                 result["stderr"]));
    } catch (py::error_already_set& e) {
        if (!is_guarded_error(e)) throw;
        print_result(failure_form(e));
    }
}

bool more_than_one(py::handle node_ids) { return py::len(node_ids) > 1; }

}  // namespace

void preview_body(py::kwargs options) {
    preview::query::start_pool_server(options["dialect"], py::len(options["node_id"]));
    bool recompile = options["recompile"].cast<bool>();
    py::kwargs extra;
    extra["deferral_target_path"] = options["deferral_target_dir"];
    extra["manifest_req"] = !recompile || more_than_one(options["node_id"]);
    auto project = build_project(options, extra);
    if (!project) return;
    bool defer = utils::strings::has_text(options["deferral_target_dir"]);
    run_guarded_driver([&] {
        return preview::query::query_preview_parallel_entry(*project, options["node_id"],
                                                            options["limit"], recompile, defer);
    });
}

void describe_body(py::kwargs options) {
    py::kwargs extra;
    extra["deferral_target_path"] = options["deferral_target_dir"];
    auto project = build_project(options, extra);
    if (!project) return;
    bool defer = utils::strings::has_text(options["deferral_target_dir"]);
    run_guarded_driver([&] {
        return preview::describe::describe_parallel(*project, options["node_id"],
                                                    options["update"].cast<bool>(), defer);
    });
}

void validate_body(py::kwargs options) {
    bool recompile = options["recompile"].cast<bool>();
    bool only_check_database = options["only_check_database"].cast<bool>();
    py::kwargs extra;
    extra["deferral_target_path"] = options["deferral_target_dir"];
    extra["manifest_req"] = !recompile || more_than_one(options["node_id"]);
    extra["catalog_req"] = !only_check_database;
    auto project = build_project(options, extra);
    if (!project) return;
    bool defer = utils::strings::has_text(options["deferral_target_dir"]);
    run_guarded_driver([&] {
        return preview::validate::get_validation_parallel(*project, options["node_id"], py::none(),
                                                          recompile, only_check_database, defer);
    });
}

// The slim CI build alone: no install, no logging, no schema drop. Errors escape (exit 1, nothing
// printed), but for a project or profiles file that cannot be read; a failed dbt run is printed
// with "success" false.
void slim_ci_body(py::kwargs options) {
    if (answered_unusable_project(options["project_dir"])) return;
    py::object pair = transition::create_for_ci(options["project_dir"], options["target_dir"],
                                                options["artifacts_dir_main"], options["dialect"],
                                                options["version"], /*deps=*/false, /*defer=*/true,
                                                options["artifacts_dir_last_run"]);
    // The build hands dbt a patched copy of the pull-request project's profiles file, which it
    // reads first: one that cannot be read for what stands under its name is answered in one line
    // naming it, as a dbt run that reads it is.
    if (auto why = project::unusable_profiles_file(pair.attr("after"))) {
        print_result(dbt::errors::command_result(false, py::str(""), py::str(*why)));
        return;
    }
    print_run(
        ci::checks::slim_ci::run_slim_ci(pair, options["pr_id"], options["retry"].cast<bool>()));
}

}  // namespace kv::cli::main
