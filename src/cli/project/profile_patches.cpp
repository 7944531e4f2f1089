// Calls made with the project's profile patched for their duration: the patched copy lives in a
// private folder of the call's own, and the user's profiles file is never written.
#include <string>
#include <utility>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::project {

namespace {

void apply_patch(py::handle entries, py::handle target) {
    for (auto item : entries.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object entry = item[py::int_(1)];
        if (target.contains(key) || py::bool_(entry.attr("get")("add_if_missing", false))) {
            target[key] = entry["value"];
        } else if (entry.contains("alternative_keys")) {
            for (auto alternative : entry["alternative_keys"]) {
                if (target.contains(alternative)) {
                    target[alternative] = entry["value"];
                    break;
                }
            }
        }
    }
}

// The profiles folder of one patched call holds the patched copy of the profile (private to this
// run: it holds the user's credentials).
constexpr const char* kProfilesFolderPrefix = "kestrovan-profile-";

// Points the project at the patched profile for the guard's life: the folder dbt is handed
// (dbt_profiles_dir), and the one that the project's own readers of the profile find. A patch
// nested in another reads the outer one's copy and gives the outer one's folder back at its end.
class ProfilesDirSetting {
  public:
    ProfilesDirSetting(py::object project, const std::string& dir)
        : project_(std::move(project)),
          previous_dir_(project_.attr("dbt_profiles_dir")),
          previous_patch_(py::getattr(project_, kPatchedProfilesDir, py::none())) {
        py::str folder(dir);
        project_.attr("dbt_profiles_dir") = folder;
        project_.attr(kPatchedProfilesDir) = folder;
    }
    ~ProfilesDirSetting() {
        // Setting a plain instance attribute runs no Python code and cannot fail here; an error
        // it did leave would be cleared, never raised from a destructor.
        if (PyObject_SetAttrString(project_.ptr(), "dbt_profiles_dir", previous_dir_.ptr()) != 0)
            PyErr_Clear();
        int done = previous_patch_.is_none()
                       ? PyObject_DelAttrString(project_.ptr(), kPatchedProfilesDir)
                       : PyObject_SetAttrString(project_.ptr(), kPatchedProfilesDir,
                                                previous_patch_.ptr());
        if (done != 0) PyErr_Clear();
    }
    ProfilesDirSetting(const ProfilesDirSetting&) = delete;
    ProfilesDirSetting& operator=(const ProfilesDirSetting&) = delete;

  private:
    py::object project_;
    py::object previous_dir_;
    py::object previous_patch_;
};

}  // namespace

Adapter patch_profile_temporarily(DialectTable table) {
    return py::cpp_function([table](py::object method) -> py::object {
        auto run = [table, method](py::args args, py::kwargs kwargs) -> py::object {
            py::object project = args[0];
            py::object entries = table.attr("get")(project.attr("dialect"));
            if (entries.is_none() || py::len(entries) == 0) return method(*args, **kwargs);
            // The profile that dbt reads for this project (inside another patched call, that
            // call's copy) is read, patched and written to a folder of this call's own: the
            // user's file is never written, so concurrent and killed runs cannot change it.
            py::tuple pair = profile_target_in(project, project.attr("dbt_profiles_dir"));
            apply_patch(entries, pair[1]);
            utils::files::PrivateFolder::remove_leftovers(kProfilesFolderPrefix);
            py::object result;
            {
                utils::files::PrivateFolder private_dir(kProfilesFolderPrefix);
                write_profile_in(py::str(private_dir.path()), pair[0]);
                ProfilesDirSetting setting(project, private_dir.path());
                result = method(*args, **kwargs);
            }
            stop_signals::raise_if_pending();
            return result;
        };
        return wrappers::make(run, method);
    });
}

Adapter set_schema_temporarily(std::string schema_arg_name) {
    return py::cpp_function([schema_arg_name](py::object func) -> py::object {
        auto run = [schema_arg_name, func](py::args args, py::kwargs kwargs) -> py::object {
            py::object bound =
                imports::inspect().attr("signature")(func).attr("bind")(*args, **kwargs);
            bound.attr("apply_defaults")();
            py::object value = bound.attr("arguments").attr("get")(schema_arg_name);
            if (value.is_none()) err::value_error(schema_arg_name + " argument is required");
            py::object helper = imports::copy().attr("deepcopy")(
                imports::module("kestrovan.cli.dbt.profile_helpers").attr("SCHEMA_HELPER"));
            for (auto entries : helper.attr("values")())
                for (auto entry : entries.attr("values")()) entry["value"] = value;
            return patch_profile_temporarily(helper)(func)(*args, **kwargs);
        };
        return wrappers::make(run, func);
    });
}

}  // namespace kv::cli::project
