// The command-line application: one table declares every sub-command and parameter; each
// sub-command is a callable whose signature is built from the table and registered on a typer app.
#include "cli/main.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "cli/ci/checks/slim_ci.hpp"
#include "cli/dbt/dialect.hpp"
#include "cli/dbt/errors.hpp"
#include "cli/lib/errors.hpp"
#include "cli/lib/install.hpp"
#include "cli/lineage/lineage.hpp"
#include "cli/lineage/parse.hpp"
#include "cli/main/flows.hpp"
#include "cli/modify_yaml.hpp"
#include "cli/preview/describe.hpp"
#include "cli/preview/query.hpp"
#include "cli/preview/validate.hpp"
#include "cli/project.hpp"
#include "cli/transition.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "cloud/artifacts.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/json.hpp"
#include "py/processes.hpp"
#include "py/signals.hpp"

namespace kv::cli::main {

namespace {

constexpr const char* kModule = "kestrovan.cli.main";

enum class Kind { NodeIds, Context, Text, OptText, Int, Flag, TextList, Dialect, Version };

struct Param {
    const char* name;
    Kind kind;
    const char* help = nullptr;  // node-id lists only
    long long int_default = 0;
    bool flag_default = false;
};

Param node_ids(const char* help) { return {"node_id", Kind::NodeIds, help}; }
Param context() { return {"ctx", Kind::Context}; }
Param text(const char* name) { return {name, Kind::Text}; }
Param opt_text(const char* name) { return {name, Kind::OptText}; }
Param integer(const char* name, long long value) { return {name, Kind::Int, nullptr, value}; }
Param flag(const char* name, bool value) { return {name, Kind::Flag, nullptr, 0, value}; }
Param text_list(const char* name) { return {name, Kind::TextList}; }
Param dialect() { return {"dialect", Kind::Dialect}; }
Param version() { return {"version", Kind::Version}; }

using Body = void (*)(py::kwargs);

struct CommandDecl {
    const char* name;      // as typed on the command line
    const char* function;  // the Python-visible function name
    std::vector<Param> params;
    bool extra_args = false;
    bool help_option = true;
    Body body = nullptr;
};

// --- bodies of the project sub-commands ---------------------------------------------------------

// A DBTProject from the four project options, by keyword, plus any further keywords.
py::object build_project(const py::kwargs& options, py::kwargs extra = py::kwargs()) {
    extra["dbt_root_path"] = options["project_dir"];
    extra["target_path"] = options["target_dir"];
    extra["dialect"] = options["dialect"];
    extra["version"] = options["version"];
    return project::DBTProject()(**extra);
}

void print_run(py::tuple run) {
    print_result(dbt::errors::command_result(run[2].cast<bool>(), run[0], run[1]));
}

void parse_body(py::kwargs options) {
    py::object project = build_project(options);
    print_run(project.attr("dbt_parse")());
}

void docs_generate_body(py::kwargs options) {
    py::object project = build_project(options);
    print_run(project.attr("dbt_docs_generate")());
}

void compile_body(py::kwargs options) {
    py::object node_ids = options["node_id"];
    bool manifest_req = py::len(node_ids) > 1 ||
                        options["predecessor_depth"].cast<long long>() > 0 ||
                        options["successor_depth"].cast<long long>() > 0;
    py::kwargs extra;
    extra["deferral_target_path"] = options["deferral_target_dir"];
    extra["manifest_req"] = manifest_req;
    py::object project = build_project(options, extra);
    print_run(project.attr("dbt_compile")(
        node_ids, "predecessor_depth"_a = options["predecessor_depth"],
        "successor_depth"_a = options["successor_depth"],
        "defer"_a = utils::strings::has_text(options["deferral_target_dir"])));
}

void get_body(py::kwargs options) {
    py::object project = build_project(options);
    // The key is the first extra word; without one the lookup fails and the command exits 1.
    py::object key = options["ctx"].attr("args")[py::int_(0)];
    std::string name = py::str(key);
    if (name == "dialect" || name == "version") {
        print_result(dbt::errors::command_result(true, project.attr(name.c_str()).attr("value"),
                                                 py::str("")));
    } else {
        print_result(
            dbt::errors::command_result(false, py::str(""), py::str("Unknown key " + name)));
    }
}

// A guarded body catches errors of its work (Exception and its kinds only: an interrupt or an exit
// request passes) and prints the failure form.
bool is_guarded_error(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::dict failure_form(const py::error_already_set& e) {
    return dbt::errors::command_result(false, py::str(""), py::str(err::message_of(e)));
}

void dbt_body(py::kwargs options) {
    py::object project = build_project(options);
    py::dict printed;
    try {
        py::list command(options["ctx"].attr("args"));
        py::tuple run = project.attr("run_dbt_command")(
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
    py::object out = imports::sys().attr("stdout");
    out.attr("write")(line + "\n");
    out.attr("flush")();
    stop_signals::answered();
}

void write_yaml_body(py::kwargs options) {
    py::object data = options["data"];
    py::object file = options["file"];
    if (utils::strings::has_text(file)) data = modify_yaml::read_change_set_file(file);
    modify_yaml::modify_yaml(py::str(options["yaml_file_path"]), data);
}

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

void lineage_body(py::kwargs options) {
    send_lineage_usage_event();
    py::kwargs extra;
    extra["manifest_req"] = true;
    extra["catalog_req"] = true;
    py::object project = build_project(options, extra);
    try {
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

void preview_body(py::kwargs options) {
    preview::query::start_pool_server(options["dialect"], py::len(options["node_id"]));
    bool recompile = options["recompile"].cast<bool>();
    py::kwargs extra;
    extra["deferral_target_path"] = options["deferral_target_dir"];
    extra["manifest_req"] = !recompile || more_than_one(options["node_id"]);
    py::object project = build_project(options, extra);
    bool defer = utils::strings::has_text(options["deferral_target_dir"]);
    run_guarded_driver([&] {
        return preview::query::query_preview_parallel_entry(project, options["node_id"],
                                                            options["limit"], recompile, defer);
    });
}

void describe_body(py::kwargs options) {
    py::kwargs extra;
    extra["deferral_target_path"] = options["deferral_target_dir"];
    py::object project = build_project(options, extra);
    bool defer = utils::strings::has_text(options["deferral_target_dir"]);
    run_guarded_driver([&] {
        return preview::describe::describe_parallel(project, options["node_id"],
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
    py::object project = build_project(options, extra);
    bool defer = utils::strings::has_text(options["deferral_target_dir"]);
    run_guarded_driver([&] {
        return preview::validate::get_validation_parallel(project, options["node_id"], py::none(),
                                                          recompile, only_check_database, defer);
    });
}

// The slim CI build alone: no install, no logging, no schema drop. Errors escape (exit 1, nothing
// printed); a failed dbt run is printed with "success" false.
void slim_ci_body(py::kwargs options) {
    py::object pair = transition::create_for_ci(options["project_dir"], options["target_dir"],
                                                options["artifacts_dir_main"], options["dialect"],
                                                options["version"], /*deps=*/false, /*defer=*/true,
                                                options["artifacts_dir_last_run"]);
    print_run(
        ci::checks::slim_ci::run_slim_ci(pair, options["pr_id"], options["retry"].cast<bool>()));
}

std::vector<Param> with_project(std::vector<Param> head, std::vector<Param> tail) {
    std::vector<Param> out = std::move(head);
    for (Param p : {text("project_dir"), text("target_dir"), dialect(), version()})
        out.push_back(p);
    for (Param& p : tail) out.push_back(p);
    return out;
}

// The option table, in registration order.
std::vector<CommandDecl> command_table() {
    return {
        {"lineage", "lineage",
         with_project({node_ids("The node(s) to get lineage for")},
                      {integer("predecessor_depth", 1), integer("successor_depth", 1),
                       text_list("filter"), flag("table_only", false)}),
         false, true, lineage_body},
        {"validate", "validate",
         with_project({node_ids("The node(s) to validate")},
                      {flag("only_check_database", true), flag("recompile", true),
                       opt_text("deferral_target_dir")}),
         false, true, validate_body},
        {"describe", "describe",
         with_project({node_ids("The node(s) to validate")},
                      {flag("update", true), opt_text("deferral_target_dir")}),
         false, true, describe_body},
        {"preview", "preview",
         with_project(
             {node_ids("The node(s) to preview")},
             {flag("recompile", true), integer("limit", 100), opt_text("deferral_target_dir")}),
         false, true, preview_body},
        {"parse", "parse", with_project({}, {}), false, true, parse_body},
        {"compile", "compile",
         with_project({node_ids("The node(s) to preview")},
                      {integer("predecessor_depth", 0), integer("successor_depth", 0),
                       opt_text("deferral_target_dir")}),
         false, true, compile_body},
        {"docs-generate", "docs_generate", with_project({}, {}), false, true, docs_generate_body},
        {"get", "get", with_project({context()}, {}), true, true, get_body},
        {"write-yaml",
         "write_yaml",
         {text("yaml_file_path"), opt_text("data"), opt_text("file")},
         false,
         true,
         write_yaml_body},
        {"dbt", "dbt", with_project({context()}, {flag("force_terminal", true)}), true, false,
         dbt_body},
        {"install-dbt", "install_dbt", {dialect(), version()}, false, true, install_dbt_body},
        {"ci", "ci", {text("org_id"), text("github_token"), text("token")}, false, true, ci_body},
        {"refresh",
         "refresh",
         {text("org_id"), text("github_token"), text("token")},
         false,
         true,
         refresh_body},
        {"slim-ci",
         "slim_ci",
         {text("project_dir"), text("target_dir"), text("artifacts_dir_main"), dialect(), version(),
          text("pr_id"), flag("retry", false), opt_text("artifacts_dir_last_run")},
         false,
         true,
         slim_ci_body},
    };
}

// A sub-command as Python sees it: callable with its parameters by keyword. The body is looked up
// on the object at call time, so a test can stand in for it.
struct Command {
    py::object body;
};

void noop_body(py::kwargs) {}

// The values a body hands to C++ fit a 64-bit integer, with room for one step either way (a depth
// lowered by one), and are Unicode text. A command line's non-UTF-8 bytes reach Python as lone
// surrogates and a decimal option can be any size, so both are refused before the body runs, as a
// usage error naming the parameter.
constexpr long long kLargestInteger = 9223372036854775807LL;

[[noreturn]] void bad_parameter(const std::string& name, const std::string& message) {
    py::object click = imports::module("click");
    py::object ctx = click.attr("get_current_context")("silent"_a = true);
    py::object error;
    if (!ctx.is_none()) {
        for (auto param : ctx.attr("command").attr("params")) {
            if (py::str(param.attr("name")).equal(py::str(name)))
                error = click.attr("BadParameter")(message, "ctx"_a = ctx, "param"_a = param);
        }
    }
    if (!error) {
        std::string hint = name == "ctx"
                               ? "extra argument"
                               : "'--" + utils::strings::replace_all(name, "_", "-") + "'";
        error = click.attr("BadParameter")(message, "param_hint"_a = hint);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void check_argument(const std::string& name, py::handle value) {
    if (PyBool_Check(value.ptr())) return;
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0 && number == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || number < -kLargestInteger)
            bad_parameter(name, py::str(value).operator std::string() + " is not in the range " +
                                    std::to_string(-kLargestInteger) +
                                    "<=x<=" + std::to_string(kLargestInteger) + ".");
    } else if (PyUnicode_Check(value.ptr())) {
        if (!is_utf8_text(value)) {
            // Shown as the bytes the command line held, where they came from there.
            py::object shown = py::reinterpret_borrow<py::object>(value);
            try {
                shown = shown.attr("encode")("utf-8", "surrogateescape");
            } catch (py::error_already_set&) {
            }
            bad_parameter(name, py::repr(shown).cast<std::string>() + " is not UTF-8 text.");
        }
    } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        for (auto item : value) check_argument(name, item);
    } else if (py::isinstance(value, imports::module("click").attr("Context"))) {
        check_argument(name, value.attr("args"));
    }
}

void check_arguments(const py::kwargs& kwargs) {
    for (auto item : kwargs) check_argument(py::str(item.first), item.second);
}

// typing.Annotated[annotation, typer.<Option|Argument>(...)] for one table row.
py::object annotation_of(const Param& p) {
    py::object typing = imports::typing();
    py::object typer = imports::typer();
    py::object str_type = imports::builtins().attr("str");
    py::object annotated = typing.attr("Annotated");
    auto annotate = [&](py::object type, py::object info) {
        return annotated[py::make_tuple(type, info)];
    };
    switch (p.kind) {
        case Kind::NodeIds:
            return annotate(typing.attr("List")[str_type],
                            typer.attr("Argument")("help"_a = p.help));
        case Kind::Context:
            return typer.attr("Context");
        case Kind::Text:
            return annotate(str_type, typer.attr("Option")());
        case Kind::OptText:
            return annotate(typing.attr("Optional")[str_type], typer.attr("Option")());
        case Kind::Int:
            return annotate(imports::builtins().attr("int"), typer.attr("Option")());
        case Kind::Flag:
            return annotate(imports::builtins().attr("bool"), typer.attr("Option")());
        case Kind::TextList:
            return annotate(typing.attr("List")[str_type], typer.attr("Option")());
        case Kind::Dialect:
            return annotate(dbt::dialect::DBTDialect(), typer.attr("Option")());
        case Kind::Version:
            return annotate(dbt::dialect::DBTVersion(), typer.attr("Option")());
    }
    throw std::logic_error("unknown parameter kind");
}

py::object default_of(const Param& p, py::handle empty) {
    switch (p.kind) {
        case Kind::Int:
            return py::int_(p.int_default);
        case Kind::Flag:
            return py::bool_(p.flag_default);
        case Kind::OptText:
            return py::none();
        case Kind::TextList:
            return py::list();
        default:
            return py::reinterpret_borrow<py::object>(empty);
    }
}

// A Command object dressed as a function: name, signature and annotations from the table.
py::object make_callable(const char* function, Body body, py::list parameters) {
    py::object inspect = imports::inspect();
    py::object obj = py::cast(Command{py::cpp_function(body)});
    py::dict annotations;
    for (auto p : parameters) annotations[p.attr("name")] = p.attr("annotation");
    obj.attr("__signature__") = inspect.attr("Signature")(parameters);
    obj.attr("__annotations__") = annotations;
    obj.attr("__name__") = function;
    obj.attr("__qualname__") = function;
    obj.attr("__module__") = kModule;
    obj.attr("__doc__") = py::none();
    return obj;
}

py::object make_command(const CommandDecl& decl) {
    py::object parameter = imports::inspect().attr("Parameter");
    py::object keyword_only = parameter.attr("KEYWORD_ONLY");
    py::object empty = parameter.attr("empty");
    py::list parameters;
    for (const Param& p : decl.params)
        parameters.append(parameter(p.name, keyword_only, "default"_a = default_of(p, empty),
                                    "annotation"_a = annotation_of(p)));
    return make_callable(decl.function, decl.body, parameters);
}

void version_callback(py::kwargs kwargs) {
    py::object value = kwargs.contains("value") ? py::object(kwargs["value"]) : py::none();
    if (value.is_none() || !truth(value)) return;
    py::object out = imports::sys().attr("stdout");
    out.attr("write")(std::string("Kestrovan CLI Version: ") + VERSION + "\n");
    out.attr("flush")();
    stop_signals::answered();
    py::object exit_type = imports::typer().attr("Exit");
    PyErr_SetObject(exit_type.ptr(), exit_type(0).ptr());
    throw py::error_already_set();
}

// The names that build_app puts on the module.
bool is_app_member(const py::str& name) {
    for (const char* fixed : {"app", "main", "version_callback"})
        if (name.equal(py::str(fixed))) return true;
    for (const CommandDecl& decl : command_table())
        if (name.equal(py::str(decl.function))) return true;
    return false;
}

py::object build_app(py::module_& m) {
    // Start-up: the artifact functions come up first and install the process's log handlers.
    cloud::artifacts::bring_up();

    py::object typer = imports::typer();
    // The markup mode is typer's own default with rich present, given here because typer may have
    // been imported with rich deferred (imports::typer).
    py::object app =
        typer.attr("Typer")("pretty_exceptions_enable"_a = false,
                            "rich_markup_mode"_a = typer.attr("models").attr("Default")("rich"));

    py::object parameter = imports::inspect().attr("Parameter");
    py::list callback_params;
    callback_params.append(parameter("value", parameter.attr("POSITIONAL_OR_KEYWORD"),
                                     "annotation"_a = imports::builtins().attr("bool")));
    py::object callback = make_callable("version_callback", version_callback, callback_params);
    m.attr("version_callback") = callback;
    py::object version_option =
        typer.attr("Option")("--version", "callback"_a = callback, "is_eager"_a = true);
    py::object version_param = parameter(
        "version", parameter.attr("KEYWORD_ONLY"), "default"_a = py::none(),
        "annotation"_a = imports::typing().attr("Annotated")[py::make_tuple(
            imports::typing().attr("Optional")[imports::builtins().attr("bool")], version_option)]);
    py::list main_params;
    main_params.append(version_param);
    py::object main_fn = make_callable("main", noop_body, main_params);
    m.attr("main") = main_fn;
    app.attr("callback")()(main_fn);

    for (const CommandDecl& decl : command_table()) {
        py::object fn = make_command(decl);
        m.attr(decl.function) = fn;
        py::dict kwargs;
        kwargs["name"] = decl.name;
        if (decl.extra_args) {
            py::dict settings;
            settings["allow_extra_args"] = true;
            settings["ignore_unknown_options"] = true;
            settings["allow_interspersed_args"] = true;
            kwargs["context_settings"] = settings;
        }
        if (!decl.help_option) kwargs["add_help_option"] = false;
        app.attr("command") (**kwargs)(fn);
    }
    return app;
}

}  // namespace

void print_result(py::handle result) {
    // A process told to stop prints no answer, even when the work got to its end.
    stop_signals::raise_if_pending();
    json::print_line(result);
    stop_signals::answered();
}

namespace {

// The program's work is done, and its exit status settled unless a stop came meanwhile, which then
// ends it. The pools' helper processes end first, so that none outlives the program. From here on
// a signal ends the process at once as stopped.
void settle() {
    {
        stop_signals::Deferral quiet;
        try {
            processes::stop_pool_helpers();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("stopping the process pools' helpers");
        }
    }
    if (stop_signals::pending() != 0) stop_signals::exit_stopped();
    stop_signals::exit_at_once_on_signals();
    if (stop_signals::pending() != 0) stop_signals::exit_stopped();
}

// Runs `app` as the program. SIGINT and SIGTERM stop it by an exception raised through the stack,
// so every scope restores what it changed; the process then ends with 128 + the signal's number
// (130 for SIGINT, 143 for SIGTERM), whatever the command-line library made of the exception.
void run_program(py::object prog_name) {
    py::object argv = imports::sys().attr("argv");
    // Started through the module's own spec, the program has no file name of its own.
    if (py::len(argv) > 0 && !py::isinstance<py::str>(argv[py::int_(0)]))
        argv[py::int_(0)] = prog_name;
    stop_signals::Handlers handlers;
    try {
        imports::module(kModule).attr("app")("prog_name"_a = prog_name);
    } catch (py::error_already_set&) {
        settle();
        throw;
    }
    settle();
}

// The exception that SIGTERM raises: a BaseException, so that no `except Exception` swallows it.
py::object new_terminated_type() {
    std::string name = std::string(kModule) + ".Terminated";
    PyObject* type = PyErr_NewExceptionWithDoc(
        name.c_str(), "The process received SIGTERM: it stops after its clean-up.",
        PyExc_BaseException, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

// `python -m kestrovan.cli.main` finds this module already loaded (the extension registers it)
// and runs the code its spec's loader gives: the same program as `python -m kestrovan`.
struct ProgramLoader {
    py::object get_code(py::object /*name*/) const {
        return imports::builtins().attr("compile")(
            "if __name__ == '__main__':\n"
            "    from kestrovan.cli.main import run_program\n"
            "    run_program()\n",
            "<kestrovan.cli.main>", "exec");
    }
};

void make_runnable(py::module_& m) {
    py::class_<ProgramLoader>(m, "_ProgramLoader")
        .def(py::init<>())
        .def("get_code", &ProgramLoader::get_code, "fullname"_a)
        .def("is_package", [](const ProgramLoader&, py::object) { return false; }, "fullname"_a);
    py::object loader = m.attr("_ProgramLoader")();
    m.attr("__spec__") = imports::module("importlib.machinery").attr("ModuleSpec")(kModule, loader);
    m.attr("__loader__") = loader;
    // Run as a program, the module is found loaded before it runs, which is expected here.
    imports::module("warnings")
        .attr("filterwarnings")("ignore",
                                "message"_a = "'kestrovan\\.cli\\.main' found in sys\\.modules",
                                "category"_a = imports::builtins().attr("RuntimeWarning"));
}

}  // namespace

void register_main(py::module_& m) {
    m.attr("__version__") = VERSION;
    py::class_<Command>(m, "Command", py::dynamic_attr())
        .def_readwrite("body", &Command::body)
        .def("__call__", [](const Command& c, py::kwargs kwargs) {
            check_arguments(kwargs);
            return c.body(**kwargs);
        });
    m.def("print_result", &print_result, "result"_a);
    py::object terminated = new_terminated_type();
    m.attr("Terminated") = terminated;
    stop_signals::set_terminated_type(terminated);
    py::class_<stop_signals::StartingWorkers>(m, "_StartingWorkers")
        .def(py::init<>())
        .def("__enter__", &stop_signals::StartingWorkers::enter)
        .def("__exit__", &stop_signals::StartingWorkers::exit);
    m.def("run_program", &run_program, "prog_name"_a = "kestrovan");
    make_runnable(m);
    // The application (and with it typer and the log handlers) comes up when first asked for.
    m.def("__getattr__", [](py::str name) -> py::object {
        py::module_ self = py::reinterpret_borrow<py::module_>(imports::module(kModule));
        // The sub-command callables and `main` are made together with the application.
        // The module's own dict is asked: hasattr would call this function again.
        py::dict members = self.attr("__dict__");
        // Only a name the application provides builds it: a lookup of anything else (stub
        // generators, vars() loops, hasattr probes) must not add members while a caller iterates.
        if (!members.contains("_app_built") && is_app_member(name)) {
            self.attr("_app_built") = true;
            self.attr("app") = build_app(self);
            if (members.contains(name)) return members[name];
        }
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule,
                     name.ptr());
        throw py::error_already_set();
    });
}

}  // namespace kv::cli::main
