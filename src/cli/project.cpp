// The model of one dbt project on disk. Its state lives in the instance __dict__ so that optional
// members are present or absent (hasattr) and a copy pickled into a worker carries every member.
// Operations call one another through Python attribute lookup, so a test can stand in for any.
// This file registers the class; its methods are defined by topic in src/cli/project/.
#include "cli/project.hpp"

#include <utility>

#include "cli/project/internal.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

namespace {

// Holds nothing: a DBTProject's state lives wholly in the instance __dict__ that py::dynamic_attr
// provides, and the pickle restore below rebuilds an instance from that dict alone.
struct DBTProjectState {};

// The members a project holds, with their types, as type checkers are to see them (the stubs
// declare them from the class's __annotations__). Most are present only once the operation that
// sets them has run, and deferral_target_path only when given.
constexpr std::pair<const char*, const char*> kMembers[] = {
    {"compiled_sql_path", "str"},
    {"run_sql_path", "str"},
    {"manifest_path", "str"},
    {"catalog_path", "str"},
    {"run_results_path", "str"},
    {"target_path", "str"},
    {"deferral_target_path", "str | None"},
    {"macro_path", "str"},
    {"manifest", "dict[str, typing.Any]"},
    {"manifest_obj", "typing.Any"},
    {"model_graph", "networkx.DiGraph"},
    {"catalog", "dict[str, typing.Any]"},
    {"run_results", "dict[str, typing.Any] | None"},
    {"dbt_project_yml", "dict[str, typing.Any] | None"},
    {"dbt1_5", "bool"},
    {"dbt1_6", "bool"},
    {"version_tuple", "tuple[int, ...]"},
    {"db", "str"},
    {"dbt_root_path", "str"},
    {"dialect", "kestrovan.cli.dbt.dialect.DBTDialect"},
    {"version", "kestrovan.cli.dbt.dialect.DBTVersion"},
    {"dbt_profiles_dir", "str"},
    {"connection", "typing.Any"},
    {"packages_path", "str"},
};

}  // namespace

// Fetches the class from the module named kModule on every call, so C++ code gets whatever object
// that module attribute holds at that moment.
py::object DBTProject() { return imports::module(kModule).attr("DBTProject"); }

// Registers three classes on m: DBTArgs, _RunSqlChild and DBTProject.
void register_project(py::module_& m) {
    install_query_cancelling();

    // Arguments for a dbt command, held as six Python objects that can be compared, printed and
    // pickled as plain values.
    py::class_<DBTArgs>(m, "DBTArgs")
        .def(py::init([](Text profiles_dir, Text project_dir, OptionalText profile,
                         OptionalText target, OptionalMapping vars,
                         typing::Named<"int | None"> threads) {
                 // A missing vars becomes a fresh empty dict for each instance, so construction
                 // never leaves vars None and no two instances share one default dict.
                 return DBTArgs{std::move(profiles_dir),
                                std::move(project_dir),
                                std::move(profile),
                                std::move(target),
                                vars.is_none() ? py::object(py::dict()) : vars,
                                std::move(threads)};
             }),
             "profiles_dir"_a, "project_dir"_a, "profile"_a = py::none(), "target"_a = py::none(),
             "vars"_a = py::none(), "threads"_a = py::none())
        .def_readonly("profiles_dir", &DBTArgs::profiles_dir)
        .def_readonly("project_dir", &DBTArgs::project_dir)
        .def_readonly("profile", &DBTArgs::profile)
        .def_readonly("target", &DBTArgs::target)
        .def_readonly("vars", &DBTArgs::vars)
        .def_readonly("threads", &DBTArgs::threads)
        .def("to_namespace", &DBTArgs::to_namespace)
        // Another type is not refused: Python then compares identities, so the answer is false.
        .def(
            "__eq__", [](const DBTArgs& a, typing::Named<"object"> other) -> typing::Named<"bool"> {
                if (!py::isinstance<DBTArgs>(other))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                const DBTArgs& b = other.cast<const DBTArgs&>();
                // Compares all six fields with Python equality, one by one. For example, two
                // instances that differ only in threads (None against 4) are unequal.
                return py::bool_(a.profiles_dir.equal(b.profiles_dir) &&
                                 a.project_dir.equal(b.project_dir) && a.profile.equal(b.profile) &&
                                 a.target.equal(b.target) && a.vars.equal(b.vars) &&
                                 a.threads.equal(b.threads));
            })
        .def("__repr__",
             [](const DBTArgs& a) {
                 // The text mirrors the constructor's keyword form, with each value shown through
                 // its own repr.
                 return "DBTArgs(profiles_dir=" + str_of(py::repr(a.profiles_dir)) +
                        ", project_dir=" + str_of(py::repr(a.project_dir)) +
                        ", profile=" + str_of(py::repr(a.profile)) +
                        ", target=" + str_of(py::repr(a.target)) +
                        ", vars=" + str_of(py::repr(a.vars)) +
                        ", threads=" + str_of(py::repr(a.threads)) + ")";
             })
        .def(py::pickle(
            [](const DBTArgs& a) {
                // The tuple follows DBTArgs' field order, which the restoring initialiser
                // t[0]..t[5] depends on.
                return py::make_tuple(a.profiles_dir, a.project_dir, a.profile, a.target, a.vars,
                                      a.threads);
            },
            [](py::tuple t) { return DBTArgs{t[0], t[1], t[2], t[3], t[4], t[5]}; }));

    // A callable whose pickled form keeps only command, write_json and dbt_cache, so it can be
    // sent to another process and called there; the two flags are cast back to bool on restore.
    py::class_<RunSqlChild>(m, "_RunSqlChild")
        .def("__call__", &RunSqlChild::operator())
        .def(py::pickle(
            [](const RunSqlChild& c) {
                return py::make_tuple(c.command, c.write_json, c.dbt_cache);
            },
            [](py::tuple t) { return RunSqlChild{t[0], t[1].cast<bool>(), t[2].cast<bool>()}; }));

    // py::dynamic_attr gives each instance the __dict__ that holds every member, and it is what
    // the pickle functions below copy and restore.
    py::class_<DBTProjectState> cls(m, "DBTProject", py::dynamic_attr());
    cls.def(py::init<>());
    // A class attribute: every instance sees this value until one sets its own max_threads in its
    // __dict__.
    cls.attr("max_threads") = 4;
    // Each name in kMembers is declared with its type string, so the class's annotations list
    // them.
    for (const auto& [name, type] : kMembers) typing::declare(cls, name, type);
    // Construction runs the steps on the instance after pybind11 has made it.
    py::object base_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [base_init](py::object self, typing::PathLike dbt_root_path,
                    typing::Named<"kestrovan.cli.dbt.dialect.DBTDialect"> dialect,
                    typing::Named<"kestrovan.cli.dbt.dialect.DBTVersion"> version,
                    typing::OptionalPathLike target_path,
                    typing::OptionalPathLike deferral_target_path, bool manifest_req,
                    bool catalog_req, OptionalText dbt_profiles_dir, py::KWArgs<py::object>) {
            // This must run before construct, because the C++ part of the instance exists only
            // after pybind11's own __init__ has run on it.
            base_init(self);
            // construct receives the arguments as given, path-like values included; target_path,
            // deferral_target_path and dbt_profiles_dir may be None, and any extra keyword
            // arguments are accepted here and dropped.
            construct(self, dbt_root_path, dialect, version, target_path, deferral_target_path,
                      manifest_req, catalog_req, dbt_profiles_dir);
        },
        py::is_method(cls), py::name("__init__"), "dbt_root_path"_a, "dialect"_a, "version"_a,
        "target_path"_a = py::none(), "deferral_target_path"_a = py::none(),
        "manifest_req"_a = false, "catalog_req"_a = false, "dbt_profiles_dir"_a = py::none());

    // The keyword defaults given here are the ones every Python caller gets. For example,
    // dbt_compile defaults write_json and prevent_recursion to true, while generate_run_sql_files
    // defaults prevent_recursion to false.
    cls.def("get_project_yml_file", &get_project_yml_file)
        .def("get_target_paths", &get_target_paths)
        .def("get_macro_path", &get_macro_path)
        .def("get_packages_path", &get_packages_path)
        .def("get_profiles_dir", &get_profiles_dir)
        .def("get_profile_target", &get_profile_target)
        .def("update_profile", &update_profile, "details"_a)
        .def("generate_run_dbt_command", &generate_run_dbt_command, "command"_a,
             "cli_args"_a = py::none(), "write_json"_a = false, "dbt_cache"_a = false,
             "defer"_a = false)
        .def("run_dbt_command", &run_dbt_command, "command"_a, "cli_args"_a = py::none(),
             "write_json"_a = false, "dbt_cache"_a = false, "use_manifest_obj"_a = false,
             "defer"_a = false, "force_terminal"_a = false)
        .def("dbt_runner", &dbt_runner, "command"_a, "use_manifest_obj"_a = false)
        .def("dbt_cli", &dbt_cli, "command"_a)
        .def("dbt_parse", &dbt_parse)
        .def("get_node_list", &get_node_list, "node_ids"_a, "predecessor_depth"_a,
             "successor_depth"_a)
        .def("dbt_compile", &dbt_compile, "node_ids"_a, "write_json"_a = true,
             "dbt_cache"_a = false, "predecessor_depth"_a = 0, "successor_depth"_a = 0,
             "update_manifest"_a = false, "prevent_recursion"_a = true, "defer"_a = false)
        .def("dbt_docs_generate", &dbt_docs_generate, "compile"_a = false)
        .def("mount_manifest", &mount_manifest, "read"_a = true, "force_read"_a = false,
             "force_run"_a = false)
        .def("mount_catalog", &mount_catalog, "read"_a = true, "force_run"_a = false,
             "force_read"_a = false)
        .def("save_catalog", &save_catalog)
        .def("get_run_results", &get_run_results)
        .def("dump_run_results_from_dir", &dump_run_results_from_dir, "dir_path"_a)
        .def("build_model_graph", &build_model_graph, "include_sources"_a = false,
             "rebuild"_a = false)
        .def("get_ancestors_and_descendants", &get_ancestors_and_descendants, "node_ids"_a,
             "predecessor_depth"_a, "successor_depth"_a)
        .def("get_relation_name", &get_relation_name, "node_id"_a)
        .def("get_compiled_sql_path", &get_compiled_sql_path, "node_id"_a, "force_read"_a = false,
             "errors"_a = py::none(), "get_run_sql"_a = false)
        .def("has_sql_to_compile", &has_sql_to_compile, "node_id"_a)
        .def("get_compiled_sql", &get_compiled_sql, "node_id"_a, "force_read"_a = false,
             "errors"_a = py::none(), "get_run_sql"_a = false, "defer"_a = false,
             "run_if_necessary"_a = true)
        .def("generate_run_sql_files", &generate_run_sql_files, "node_ids"_a = py::none(),
             "write_json"_a = true, "dbt_cache"_a = false, "predecessor_depth"_a = 0,
             "successor_depth"_a = 0, "update_manifest"_a = false, "prevent_recursion"_a = false,
             "time_limit"_a = 10, "time_increment"_a = 0.1)
        .def("get_dbt_connection", &get_dbt_connection)
        .def("get_db", &get_db, "force_read"_a = false)
        .def_static("patch_profile_temporarily", &patch_profile_temporarily,
                    "dialect_attribute_dict"_a)
        .def_static("set_schema_temporarily", &set_schema_temporarily, "schema_arg_name"_a)
        .def_static("patch_module_temporarily", &patch_module_temporarily, "dialect_module_dict"_a)
        .def(py::pickle(
            [](py::object self) {
                // A warehouse connection holds a live handle: a copy opens its own.
                py::dict state(self.attr("__dict__"));
                // A shallow copy: popping connection from it leaves the live project's own dict,
                // and its connection, untouched.
                state = state.attr("copy")();
                if (state.contains("connection")) state.attr("pop")("connection");
                // The state travels as a one-item tuple; every member other than connection is
                // pickled with it, so each must itself be picklable.
                return py::make_tuple(state);
            },
            [](py::tuple state) {
                // Returning a pair makes pybind11 build the C++ part from the first element and
                // install the dict as the new instance's __dict__, so the copy has no connection
                // member.
                return std::make_pair(DBTProjectState{}, state[0].cast<py::dict>());
            }));
}

}  // namespace kv::cli::project
