// DBTProject's construction and the paths it derives from the project: root, dbt_project.yml,
// target directory and its artifacts, macros and packages.
#include <string>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/arguments.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

namespace {

constexpr const char* kTemplatedTarget =
    "Kestrovan CLI does not support templated target paths. Please specify target explicitly or "
    "use DBT_TARGET_PATH";

}  // namespace

void construct(py::object self, py::object dbt_root_path, py::object dialect, py::object version,
               py::object target_path, py::object deferral_target_path, bool manifest_req,
               bool catalog_req, py::object dbt_profiles_dir) {
    self.attr("dbt_root_path") = utils::files::adjust_path(str_of(dbt_root_path));
    self.attr("dialect") = dialect;
    self.attr("version") = version;

    py::list parts = py::str(version).attr("split")(".");
    py::list numbers;
    for (auto part : parts) {
        std::string text = py::str(part);
        // Only the first character of each part counts: every supported version has one digit.
        try {
            numbers.append(text.empty() ? py::int_(0) : py::int_(py::str(text.substr(0, 1))));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            arguments::refuse(
                {"DBTProject", "version"}, "a dbt version: a DBTVersion, or its text such as '1.8'",
                version, py::isinstance<py::str>(version) ? PyExc_ValueError : PyExc_TypeError);
        }
    }
    py::tuple version_tuple(numbers);
    self.attr("version_tuple") = version_tuple;
    self.attr("dbt1_5") = version_tuple >= py::object(py::make_tuple(1, 5));
    self.attr("dbt1_6") = version_tuple >= py::object(py::make_tuple(1, 6));

    // The target directories as the root: "~" is the home folder, never a folder named "~" in the
    // working directory.
    if (utils::strings::has_text(target_path))
        self.attr("target_path") = utils::files::adjust_path(str_of(target_path));
    self.attr("get_project_yml_file")();
    self.attr("get_target_paths")();
    self.attr("get_macro_path")();
    if (utils::strings::has_text(deferral_target_path))
        self.attr("deferral_target_path") = utils::files::adjust_path(str_of(deferral_target_path));
    // A missing project is said before anything looks inside it: the profiles search or a build
    // of its artifacts would otherwise fail first and point at the wrong thing.
    std::string root = py::str(self.attr("dbt_root_path"));
    if (!path_exists(root)) err::exception("Project path do not exist: " + root);
    self.attr("dbt_profiles_dir") = utils::strings::has_text(dbt_profiles_dir)
                                        ? dbt_profiles_dir
                                        : self.attr("get_profiles_dir")();
    if (manifest_req) self.attr("mount_manifest")();
    if (catalog_req) self.attr("mount_catalog")();
}

std::optional<std::string> unusable_project_yml(py::handle project_dir) {
    return utils::files::unusable_file(
        join(py::str(utils::files::adjust_path(str_of(project_dir))), py::str("dbt_project.yml")),
        utils::files::kMaxYamlBytes);
}

void get_project_yml_file(py::object self) {
    py::object root = self.attr("dbt_root_path");
    if (auto why = unusable_project_yml(root)) err::value_error(*why);
    std::string path = join(root, py::str("dbt_project.yml"));
    self.attr("dbt_project_yml") = path_exists(path) ? load_yaml_file(path) : py::none();
}

void get_target_paths(py::object self) {
    py::object root = self.attr("dbt_root_path");
    if (!py::hasattr(self, "target_path")) {
        py::object env_target = env_get("DBT_TARGET_PATH");
        py::object yml = self.attr("dbt_project_yml");
        py::object target;
        if (!env_target.is_none()) {
            target = py::str(join(root, env_target));
        } else if (yml_has(yml, "target-path") &&
                   py::object(self.attr("version_tuple")) <= py::object(py::make_tuple(1, 6))) {
            py::object value = yml[py::str("target-path")];
            if (str_of(value).find("{{") != std::string::npos) err::exception(kTemplatedTarget);
            target = py::str(join(root, value));
        } else {
            target = py::str(join(root, py::str("target")));
        }
        self.attr("target_path") = target;
    }
    py::object target = self.attr("target_path");
    self.attr("manifest_path") = join(target, py::str("manifest.json"));
    self.attr("catalog_path") = join(target, py::str("catalog.json"));
    self.attr("compiled_sql_path") = join(target, py::str("compiled"));
    self.attr("run_sql_path") = join(target, py::str("run"));
    self.attr("run_results_path") = join(target, py::str("run_results.json"));
}

Text get_macro_path(py::object self) {
    py::object root = self.attr("dbt_root_path");
    py::object yml = self.attr("dbt_project_yml");
    std::string default_path = join(root, py::str("macros"));
    py::object chosen = py::str(default_path);
    // "macro-paths: []", which dbt takes, lists no folder: the default stays, and the temporary
    // macros' runner refuses the project, whose macros dbt would not find.
    if (yml_has(yml, "macro-paths") && py::len(yml[py::str("macro-paths")]) > 0) {
        py::list joined;
        for (auto entry : yml[py::str("macro-paths")]) joined.append(py::str(join(root, entry)));
        // Temporary macros go only into a folder inside the project, its links followed: the
        // macro folders that lie elsewhere (a shared one) are others'. The temporary macros' runner
        // refuses a project that has none inside.
        std::string real_root = utils::files::real_path(root);
        py::list inside;
        for (auto folder : joined)
            if (utils::files::lies_within(folder, real_root)) inside.append(folder);
        // The default folder when it is one of them, else the first: of those inside, or of all
        // when none is.
        const py::list& candidates = inside.empty() ? joined : inside;
        if (!candidates.contains(py::str(default_path))) chosen = candidates[0];
    }
    self.attr("macro_path") = chosen;
    return chosen;
}

// Where dbt installs the project's packages.
std::string packages_folder(py::object self) {
    py::object yml = self.attr("dbt_project_yml");
    py::object sub = yml_has(yml, "packages-install-path")
                         ? py::object(yml[py::str("packages-install-path")])
                         : py::object(py::str("dbt_packages"));
    return join(self.attr("dbt_root_path"), sub);
}

Text get_packages_path(py::object self) {
    py::object path = py::str(packages_folder(self));
    self.attr("packages_path") = path;
    return path;
}

}  // namespace kv::cli::project
