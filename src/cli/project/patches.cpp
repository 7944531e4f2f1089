// Calls made with the project's profile patched for their duration, and calls run in a fresh
// interpreter with dialect modules patched.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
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

// The user's profiles file, kept under a second name (a hard link) while a patched copy stands in
// its place. Putting it back is a rename, which needs no free space: a full disk cannot leave the
// patch behind, and the original comes back byte for byte. Where no link can be made, the
// original text is written back instead.
class KeptProfile {
  public:
    KeptProfile(const std::string& file, std::string original) : original_(std::move(original)) {
        // The file a link points to is the one the patch replaces.
        real_ = py::str(imports::os_path().attr("realpath")(file));
        std::string dir = directory_of(py::str(real_));
        std::string base = py::str(imports::os_path().attr("basename")(real_));
        // A name of its own for every patch of this process, so that a patch nested in another
        // keeps its own original. One of that name already there was left by a killed process
        // of the same id: it is replaced, never put back (the user may have mended the file).
        static unsigned long patches = 0;
        kept_ = join(dir, "." + base + ".kestrovan-kept-" + std::to_string(::getpid()) + "-" +
                              std::to_string(++patches));
        linked_ = ::link(real_.c_str(), kept_.c_str()) == 0;
        if (!linked_ && errno == EEXIST && ::unlink(kept_.c_str()) == 0)
            linked_ = ::link(real_.c_str(), kept_.c_str()) == 0;
    }
    KeptProfile(const KeptProfile&) = delete;
    KeptProfile& operator=(const KeptProfile&) = delete;

    void restore() {
        if (!linked_) {
            utils::files::write_text_atomic(real_, original_);
            return;
        }
        struct stat kept{}, current{};
        // Still the same file (the patch was never written): only the second name goes.
        bool same = ::stat(kept_.c_str(), &kept) == 0 && ::stat(real_.c_str(), &current) == 0 &&
                    kept.st_dev == current.st_dev && kept.st_ino == current.st_ino;
        int rc = same ? ::unlink(kept_.c_str()) : ::rename(kept_.c_str(), real_.c_str());
        if (rc != 0) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, real_.c_str());
            throw py::error_already_set();
        }
        linked_ = false;
    }

  private:
    std::string original_;
    std::string real_;
    std::string kept_;
    bool linked_ = false;
};

}  // namespace

py::object patch_profile_temporarily(py::object table) {
    return py::cpp_function([table](py::object method) -> py::object {
        auto run = [table, method](py::args args, py::kwargs kwargs) -> py::object {
            py::object project = args[0];
            py::object entries = table.attr("get")(project.attr("dialect"));
            if (entries.is_none() || py::len(entries) == 0) return method(*args, **kwargs);
            // The profiles file that dbt reads for this project is the one patched.
            py::object dir = project.attr("dbt_profiles_dir");
            std::string file = join(dir, py::str("profiles.yml"));
            // The user's file comes back as it was, byte for byte, not re-serialised.
            std::string original = py::bytes(utils::files::read_file(py::str(file), true));
            py::tuple pair = profile_target_in(project, dir);
            py::object whole = pair[0];
            KeptProfile kept(file, original);
            auto write_back = [&] {
                // A stop signal now would leave the patched profile behind: it waits.
                stop_signals::Deferral finish_first;
                kept.restore();
            };
            py::object result;
            try {
                apply_patch(entries, pair[1]);
                write_profile_in(dir, whole);
                result = method(*args, **kwargs);
            } catch (...) {
                write_back();
                throw;
            }
            write_back();
            stop_signals::raise_if_pending();
            return result;
        };
        return wrappers::make(run, method);
    });
}

py::object set_schema_temporarily(std::string schema_arg_name) {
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

py::object patch_module_temporarily(py::object dialect_module_dict) {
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
                done = imports::subprocess().attr("run")(command, "capture_output"_a = true,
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
