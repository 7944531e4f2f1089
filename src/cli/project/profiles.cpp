// The profiles.yml a project's dbt reads: where it is, its default target's settings, and writing
// it back.
#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

Text get_profiles_dir(py::object self) {
    // Within a patched call, the patched copy is the project's profile for every reader.
    py::object patched = py::getattr(self, kPatchedProfilesDir, py::none());
    if (!patched.is_none()) return patched;
    py::object env_dir = env_get("DBT_PROFILES_DIR");
    if (!env_dir.is_none()) return env_dir;
    py::object root = self.attr("dbt_root_path");
    if (path_exists(join(root, py::str("profiles.yml")))) return root;
    std::string home_dbt =
        join(str_of(imports::os_path().attr("expanduser")("~")), std::string(".dbt"));
    if (path_exists(join(home_dbt, std::string("profiles.yml")))) return py::str(home_dbt);
    // A folder that is no dbt project (an empty one, a project's models folder) is said to be
    // one first: its missing profiles.yml is only what follows from that.
    if (!path_exists(join(root, py::str("dbt_project.yml"))))
        err::exception("Could not find dbt_project.yml in the project folder " + str_of(root) +
                       ": it is no dbt project (nor is there a profiles.yml in it or in " +
                       home_dbt + ", and DBT_PROFILES_DIR is not set)");
    err::exception("Could not find profiles.yml file in the project folder " + str_of(root) +
                   " nor in " + home_dbt + " (DBT_PROFILES_DIR is not set)");
}

typing::Named<"tuple[dict[str, typing.Any], dict[str, typing.Any]]"> get_profile_target(
    py::object self) {
    return profile_target_in(self, self.attr("get_profiles_dir")());
}

void update_profile(py::object self, Mapping details) {
    write_profile_in(self.attr("get_profiles_dir")(), details);
}

namespace {

std::string quoted(py::handle value) { return str_of(py::repr(value)); }

// The whole mapping of the profiles file `file`; refused, naming the file, when it is not one.
py::object load_profiles(const std::string& file) {
    py::object whole = load_yaml_file(file);
    if (!imports::is_mapping(whole))
        err::exception("The dbt profiles file " + file + " holds no mapping of profiles");
    return whole;
}

}  // namespace

std::optional<std::string> unusable_profiles_file(py::handle project) {
    py::object dir = project.attr("dbt_profiles_dir");
    std::string file = join(dir, py::str("profiles.yml"));
    if (auto why = utils::files::unusable_file(file, utils::files::kMaxYamlBytes)) return why;
    if (path_exists(file)) return std::nullopt;
    std::string why = utils::files::shown_path(py::str(file)) + " does not exist";
    py::object named = env_get("DBT_PROFILES_DIR");
    if (!named.is_none() && named.equal(dir))
        why += ": DBT_PROFILES_DIR names a folder without a profiles.yml";
    return why;
}

void check_profiles_file(py::object self) {
    // dbt runs in the project folder: a relative profiles folder is found from there.
    std::string file = join(self.attr("dbt_root_path"),
                            py::str(join(self.attr("dbt_profiles_dir"), py::str("profiles.yml"))));
    // Without one dbt says itself where it looked.
    if (!path_exists(file)) return;
    py::object whole = load_profiles(file);
    py::object yml = self.attr("dbt_project_yml");
    if (!yml_has(yml, "profile")) return;
    py::object name = yml[py::str("profile")];
    if (py::isinstance<py::str>(name) && whole.contains(name) && !imports::is_mapping(whole[name]))
        err::exception("The profile " + quoted(name) + " in " + file + " is not a mapping");
}

// The whole profiles mapping of `dir`/profiles.yml and the live settings of the project's default
// target inside it. A file that cannot be read or parsed, or lacks a part that the project needs,
// fails with a message that names the file and the part.
py::tuple profile_target_in(py::object self, py::object dir) {
    std::string file = join(dir, py::str("profiles.yml"));
    py::object whole = load_profiles(file);
    self.attr("get_project_yml_file")();
    py::object yml = self.attr("dbt_project_yml");
    if (yml.is_none() || py::len(yml) == 0) err::exception("No dbt project yml found");
    if (!yml.contains("profile"))
        err::exception("The dbt_project.yml of " + str_of(self.attr("dbt_root_path")) +
                       " names no \"profile\"");
    py::object name = yml[py::str("profile")];
    if (!whole.contains(name))
        err::exception("The dbt profiles file " + file + " has no profile named " + quoted(name));
    py::object profile = whole[name];
    std::string profile_in = "profile " + quoted(name) + " in " + file;
    std::string in_profile = "The " + profile_in;
    if (!imports::is_mapping(profile) || !profile.contains("outputs") ||
        !imports::is_mapping(profile[py::str("outputs")]))
        err::exception(in_profile + " has no \"outputs\" mapping");
    if (!profile.contains("target")) err::exception(in_profile + " names no \"target\"");
    py::object target = profile[py::str("target")];
    py::object outputs = profile[py::str("outputs")];
    if (!outputs.contains(target))
        err::exception(in_profile + " does not have a target named " + quoted(target));
    py::object settings = outputs[target];
    if (!imports::is_mapping(settings))
        err::exception("The target " + quoted(target) + " of the " + profile_in +
                       " is not a mapping");
    return py::make_tuple(whole, settings);
}

void write_profile_in(py::object dir, py::object details) {
    py::object buffer = imports::io().attr("StringIO")();
    utils::files::new_yaml().attr("dump")(details, buffer);
    // Written beside the original and renamed over it: a failure leaves the user's file intact.
    utils::files::write_text_atomic(join(dir, py::str("profiles.yml")),
                                    py::str(buffer.attr("getvalue")()));
}

}  // namespace kv::cli::project
