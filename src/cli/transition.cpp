// The base and pull-request dbt projects of one CI run. The constructor prepares the pair
// completely: dbt deps where asked, the base manifest loaded (parsed when the artifacts lack it),
// the pull request deferring to the base artifacts, an earlier run's results seeded in. Every dbt
// run goes through the projects' own operations, looked up at call time.
#include "cli/transition.hpp"

#include <string>

#include "cli/hints.hpp"
#include "cli/project.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::transition {

namespace {

constexpr const char* kModule = "kestrovan.cli.transition";

// The instance state lives in __dict__ (before, after, defer, in that order).
struct DBTTransitionState {};

void run_deps(py::object project) {
    py::list command;
    command.append("deps");
    project.attr("run_dbt_command")(command);
}

void prepare(py::object self, py::object before_project, py::object after_project, bool defer,
             bool deps, py::object prior_run_results_dir) {
    self.attr("before") = before_project;
    self.attr("after") = after_project;
    self.attr("defer") = defer;

    if (deps) run_deps(after_project);
    if (defer) {
        bool manifest_exists =
            imports::os_path().attr("lexists")(before_project.attr("manifest_path")).cast<bool>();
        if (!manifest_exists && deps) run_deps(before_project);
        before_project.attr("mount_manifest")();
        after_project.attr("deferral_target_path") = before_project.attr("target_path");
    }
    if (utils::strings::has_text(prior_run_results_dir)) {
        // A fresh checkout has no target directory yet: make it, so that the earlier results can
        // be put where dbt retry looks for them.
        imports::os().attr("makedirs")(after_project.attr("target_path"), "exist_ok"_a = true);
        after_project.attr("dump_run_results_from_dir")(prior_run_results_dir);
    }
}

py::object create_for_ci_on(py::object cls, py::object project_dir, py::object target_dir,
                            py::object artifacts_dir_main, py::object dialect, py::object version,
                            bool deps, bool defer, py::object artifacts_dir_last_run) {
    py::object project_cls = project::DBTProject();
    // The parent taken from the path text alone: "a/b/target" -> "a/b", "target" -> "" (the
    // working directory), "a/target/" -> "a/target", "~/target" -> "~" (the home folder, as the
    // project expands it).
    py::object base_root = imports::os_path().attr("dirname")(artifacts_dir_main);
    py::object before =
        project_cls("dbt_root_path"_a = base_root, "target_path"_a = artifacts_dir_main,
                    "dialect"_a = dialect, "version"_a = version);
    py::object after = project_cls("dbt_root_path"_a = project_dir, "target_path"_a = target_dir,
                                   "dialect"_a = dialect, "version"_a = version);
    return cls(before, after, "defer"_a = defer, "deps"_a = deps,
               "prior_run_results_dir"_a = artifacts_dir_last_run);
}

}  // namespace

py::object DBTTransition() { return imports::module(kModule).attr("DBTTransition"); }

py::object create_for_ci(py::object project_dir, py::object target_dir,
                         py::object artifacts_dir_main, py::object dialect, py::object version,
                         bool deps, bool defer, py::object artifacts_dir_last_run) {
    return DBTTransition().attr("create_for_ci")(
        project_dir, target_dir, artifacts_dir_main, dialect, version, "deps"_a = deps,
        "defer"_a = defer, "artifacts_dir_last_run"_a = artifacts_dir_last_run);
}

void register_transition(py::module_& m) {
    py::class_<DBTTransitionState> cls(m, "DBTTransition", py::dynamic_attr());
    cls.def(py::init<>());
    // The members construction sets, declared for type checkers (the stubs show them).
    typing::declare(cls, "before", "kestrovan.cli.project.DBTProject");
    typing::declare(cls, "after", "kestrovan.cli.project.DBTProject");
    typing::declare(cls, "defer", "bool");
    py::object base_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [base_init](py::object self, hints::Project before_project, hints::Project after_project,
                    bool defer, bool deps, hints::OptionalText prior_run_results_dir) {
            base_init(self);
            prepare(self, before_project, after_project, defer, deps, prior_run_results_dir);
        },
        py::is_method(cls), py::name("__init__"), "before_project"_a, "after_project"_a,
        "defer"_a = true, "deps"_a = false, "prior_run_results_dir"_a = py::none());

    // A class operation: called on a subclass it builds an instance of that subclass.
    using namespace hints;
    py::cpp_function factory(
        typed<Transition(As<py::typing::Type<Transition>>, Text, Text, Text, Dialect, Version, bool,
                         bool, OptionalText)>(&create_for_ci_on),
        py::name("create_for_ci"), "cls"_a, "project_dir"_a, "target_dir"_a, "artifacts_dir_main"_a,
        "dialect"_a, "version"_a, "deps"_a = true, "defer"_a = true,
        "artifacts_dir_last_run"_a = py::none());
    PyObject* method = PyClassMethod_New(factory.ptr());
    if (method == nullptr) throw py::error_already_set();
    cls.attr("create_for_ci") = py::reinterpret_steal<py::object>(method);

    cls.def(py::pickle(
        [](py::object self) {
            return py::make_tuple(py::dict(self.attr("__dict__")).attr("copy")());
        },
        [](py::tuple state) {
            return std::make_pair(DBTTransitionState{}, state[0].cast<py::dict>());
        }));
}

}  // namespace kv::cli::transition
