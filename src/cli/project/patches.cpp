// Calls made with the project's profile patched for their duration, and calls run in a fresh
// interpreter with dialect modules patched.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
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

// The profiles folder of one patched call, holding the patched copy of the profile: made by
// mkdtemp (mode 0700, as it holds the user's credentials) in the system's temporary folder, named
// after this process, and locked (flock) while it lives, so that a later run can tell a folder
// left by a killed process from a live one. Removed with its contents when the guard ends, on
// every way out; that runs no Python code, so a stop signal cannot cut it short.
class PrivateProfilesDir {
  public:
    PrivateProfilesDir() {
        std::string pattern = join(temporary_root(), private_dir_prefix() + "XXXXXX");
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) err::os_error(pattern);
        path_ = name.data();
        at_forced_end_.emplace([path = path_] {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        });
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int saved = errno;
            remove();
            errno = saved;
            err::os_error(path_);
        }
    }
    ~PrivateProfilesDir() { remove(); }
    PrivateProfilesDir(const PrivateProfilesDir&) = delete;
    PrivateProfilesDir& operator=(const PrivateProfilesDir&) = delete;

    const std::string& path() const { return path_; }

    // Removes the folders that killed runs of this program left: those of this user whose names
    // have this program's form, whose process is gone and whose lock nobody holds. A live run's
    // folder is never taken, whatever its process id: its lock is held.
    static void remove_leftovers() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::directory_iterator entries(temporary_root(), ec);
        for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
            const fs::directory_entry& entry = *entries;
            std::string name = entry.path().filename().string();
            std::optional<pid_t> owner = owner_of(name);
            if (!owner || *owner == ::getpid() || process_alive(*owner)) continue;
            struct stat seen{};
            if (::lstat(entry.path().c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode) ||
                seen.st_uid != ::geteuid())
                continue;
            int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat opened{};
            if (::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev &&
                opened.st_ino == seen.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                std::error_code ignored;
                fs::remove_all(entry.path(), ignored);
            }
            ::close(fd);
        }
    }

  private:
    static constexpr const char* kPrefix = "kestrovan-profile-";

    static std::string temporary_root() {
        return str_of(imports::module("tempfile").attr("gettempdir")());
    }

    static std::string private_dir_prefix() { return kPrefix + std::to_string(::getpid()) + "-"; }

    // The process id in a name of the form kestrovan-profile-<pid>-<six letters or digits>.
    static std::optional<pid_t> owner_of(const std::string& name) {
        std::string prefix = kPrefix;
        if (!name.starts_with(prefix)) return std::nullopt;
        std::size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos || name.size() != dash + 7) return std::nullopt;
        for (std::size_t i = dash + 1; i < name.size(); ++i) {
            char c = name[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                return std::nullopt;
        }
        long pid = 0;
        const char* first = name.data() + prefix.size();
        const char* last = name.data() + dash;
        auto [end, error] = std::from_chars(first, last, pid);
        if (error != std::errc() || end != last || first == last || pid <= 0 ||
            pid != static_cast<pid_t>(pid))
            return std::nullopt;
        return static_cast<pid_t>(pid);
    }

    // Only a process that is surely gone counts as gone (one of another user's is alive).
    static bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

    void remove() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
            path_.clear();
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::string path_;
    int fd_ = -1;
    // The folder holds the user's credentials: a stopped process ended by force removes it too.
    std::optional<stop_signals::AtForcedEnd> at_forced_end_;
};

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

py::object patch_profile_temporarily(py::object table) {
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
            PrivateProfilesDir::remove_leftovers();
            py::object result;
            {
                PrivateProfilesDir private_dir;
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
