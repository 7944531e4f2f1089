// Calls made with the project's profile patched for their duration, and calls run in a fresh
// interpreter with dialect modules patched.
#include <string>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/packages.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::project {

// --- temporary profile patches ----------------------------------------------------------------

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

// --- temporary module patching ------------------------------------------------------------------

namespace {

std::string joined_reprs(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out;
}

std::string repr_of(py::handle value) { return py::str(py::repr(value)); }

// The program a patched call runs in a fresh interpreter: the method's own text as the body of a
// subclass, called on a project built from the instance's members.
std::string patched_call_program(py::object method, py::object self, py::args args,
                                 py::kwargs kwargs) {
    py::object original = method;
    while (py::hasattr(original, "__wrapped__")) original = original.attr("__wrapped__");
    std::string source = py::str(imports::inspect().attr("getsource")(original));
    py::object decorator = imports::re().attr("compile")("^\\s*@");
    std::string method_code;
    bool first = true;
    for (auto line : py::str(source).attr("split")("\n")) {
        if (!decorator.attr("match")(line).is_none()) continue;
        if (!first) method_code += "\n";
        method_code += py::str(line).cast<std::string>();
        first = false;
    }
    std::vector<std::string> positional;
    for (std::size_t i = 1; i < args.size(); ++i) positional.push_back(repr_of(args[i]));
    std::vector<std::string> named;
    for (auto item : kwargs) named.push_back(str_of(item.first) + "=" + repr_of(item.second));
    std::vector<std::string> attributes;
    for (auto item : py::dict(imports::builtins().attr("vars")(self)))
        attributes.push_back(str_of(item.first) + "=" + repr_of(item.second));

    std::string program = "from kestrovan.cli.project import DBTProject\n\n";
    program += "from typing import *\n";
    program += "class DecoratorHelper(DBTProject):\n";
    program += method_code + "\n\n";
    program += "DecoratorHelper(" + joined_reprs(attributes) + ")." +
               str_of(method.attr("__name__")) + "(";
    if (!positional.empty()) program += joined_reprs(positional) + ",";
    if (!named.empty()) program += joined_reprs(named);
    program += ")\n";
    return program;
}

}  // namespace

Adapter patch_module_temporarily(DialectTable dialect_module_dict) {
    return py::cpp_function([dialect_module_dict](py::object method) -> py::object {
        auto run = [dialect_module_dict, method](py::args args, py::kwargs kwargs) -> py::object {
            py::object self = args[0];
            py::object config = dialect_module_dict.attr("get")(self.attr("dialect"), py::dict());
            if (config.equal(py::dict())) return method(*args, **kwargs);
            py::object reverse_helper = utils::packages::fix_imports(config);
            // The sources are written back on every exit; an error from doing so reaches the caller
            // in place of the call's result or error, so a module left rewritten never goes unseen.
            py::object done;
            try {
                std::string program = patched_call_program(method, self, args, kwargs);
                py::list command;
                command.append(imports::sys().attr("executable"));
                command.append("-c");
                command.append(program);
                done = utils::functions::child_runner()(command, "capture_output"_a = true,
                                                        "text"_a = true);
            } catch (...) {
                utils::packages::reverse_fix_imports(reverse_helper);
                throw;
            }
            utils::packages::reverse_fix_imports(reverse_helper);
            return py::make_tuple(done.attr("stdout"), done.attr("stderr"),
                                  done.attr("returncode"));
        };
        return wrappers::make(run, method);
    });
}

}  // namespace kv::cli::project
