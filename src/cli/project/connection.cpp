// The warehouse connection of a project, opened through dbt's adapter, and its database name.
#include "cli/project/internal.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/scopes.hpp"

namespace kv::cli::project {

namespace {

std::string connection_name() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    py::object choice = imports::random().attr("choice");
    py::str letters(kLetters);
    std::string name;
    name.reserve(100);
    for (int i = 0; i < 100; ++i) name += py::str(choice(letters)).cast<std::string>();
    return name;
}

// dbt 1.8 moved the event manager into dbt_common and gave register_adapter a process context.
bool dbt_1_8_or_later() {
    std::string installed = py::str(imports::module("dbt.version").attr("__version__"));
    py::list parts = py::str(installed).attr("split")(".");
    int major = py::int_(parts[0]).cast<int>();
    int minor =
        py::int_(
            py::str(parts[1]).attr("split")("a")[py::int_(0)].attr("split")("b")[py::int_(0)].attr(
                "split")("rc")[py::int_(0)])
            .cast<int>();
    return major > 1 || (major == 1 && minor >= 8);
}

py::object dbt_event_manager() {
    if (dbt_1_8_or_later())
        return imports::module("dbt_common.events.event_manager_client")
            .attr("get_event_manager")();
    return imports::module("dbt.events.functions").attr("EVENT_MANAGER");
}

}  // namespace

void get_dbt_connection(py::object self) {
    py::object factory = imports::module("dbt.adapters.factory");
    py::object runtime_config = imports::module("dbt.config").attr("RuntimeConfig");
    py::object set_from_args = imports::module("dbt.flags").attr("set_from_args");

    py::object profiles_dir = self.attr("get_profiles_dir")();
    py::object args = imports::module(kModule).attr("DBTArgs")(
        "profiles_dir"_a = profiles_dir, "project_dir"_a = self.attr("dbt_root_path"),
        "profile"_a = py::none(), "target"_a = py::none(), "vars"_a = py::dict(),
        "threads"_a = py::none());
    // dbt 1.8 renders env_var() in profiles from the invocation context, which only its command
    // runner sets: without it rendering fails, and after an earlier run it holds that run's stale
    // environment.
    if (dbt_1_8_or_later())
        imports::module("dbt_common.context")
            .attr("set_invocation_context")(py::dict(imports::os().attr("environ")));
    {
        // dbt's flags take the process's command line as dbt's own (and offer it to every
        // template as the invocation's): they see a dbt command line, never the program's.
        py::list argv;
        argv.append("dbt");
        argv.append("run");
        scopes::ArgvGuard command_line(argv);
        set_from_args(args.attr("to_namespace")(), args);
    }
    py::tuple parts = runtime_config.attr("collect_parts")(args);
    py::object config = runtime_config.attr("from_parts")(parts[0], parts[1], args);
    factory.attr("reset_adapters")();

    // Registering the adapter logs through dbt's event loggers: silence them meanwhile.
    py::object manager = dbt_event_manager();
    py::object saved = manager.attr("loggers");
    manager.attr("loggers") = py::list();
    try {
        if (dbt_1_8_or_later())
            factory.attr("register_adapter")(
                config, imports::module("dbt.mp_context").attr("get_mp_context")());
        else
            factory.attr("register_adapter")(config);
    } catch (...) {
        // A failed registration must not leave dbt without its loggers for the rest of the run.
        manager.attr("loggers") = saved;
        throw;
    }
    manager.attr("loggers") = saved;

    py::object adapter = factory.attr("get_adapter")(config);
    self.attr("connection") =
        adapter.attr("connections").attr("set_connection_name")(connection_name());
}

void get_db(py::object self, bool force_read) {
    if (py::hasattr(self, "db") && !force_read) return;
    py::tuple pair = self.attr("get_profile_target")();
    py::object target = pair[1];
    if (target.contains("project")) {
        self.attr("db") = target["project"];
    } else if (target.contains("database")) {
        self.attr("db") = target["database"];
    } else {
        err::exception("No database name found in profile target");
    }
}

}  // namespace kv::cli::project
