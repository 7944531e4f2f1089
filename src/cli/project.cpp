// The model of one dbt project on disk. Its state lives in the instance __dict__ so that optional
// members are present or absent (hasattr) and a copy pickled into a worker carries every member.
// Operations call one another through Python attribute lookup, so a test can stand in for any.
#include "cli/project.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/dbt/commands.hpp"
#include "cli/dbt/errors.hpp"
#include "cli/lib/errors.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/graphs.hpp"
#include "cli/utils/packages.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/modules.hpp"
#include "py/scopes.hpp"
#include "py/signals.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::project {

namespace {

constexpr const char* kModule = "kestrovan.cli.project";
constexpr const char* kTemplatedTarget =
    "Kestrovan CLI does not support templated target paths. Please specify target explicitly or "
    "use DBT_TARGET_PATH";

struct DBTProjectState {};

// --- small helpers -------------------------------------------------------------------------

std::string join(py::handle a, py::handle b) {
    return py::str(imports::os_path().attr("join")(a, b));
}
std::string join(const std::string& a, const std::string& b) {
    return py::str(imports::os_path().attr("join")(a, b));
}

bool path_exists(const std::string& path) {
    return imports::os_path().attr("lexists")(path).cast<bool>();
}

bool is_file(const std::string& path) {
    return imports::os_path().attr("isfile")(path).cast<bool>();
}

// After `dbt build`, the SQL of a test defined in schema YAML lies in a folder named after that
// file (<target>/run/<package>/models/schema.yml/<test>.sql): at the test's own path there is a
// folder, and no SQL file.
bool is_schema_yaml_folder(const std::string& path) {
    return (path.ends_with(".yml") || path.ends_with(".yaml")) &&
           imports::os_path().attr("isdir")(path).cast<bool>();
}

// A target directory is a path taken as written: made absolute and normalised like the project
// root, but a leading "~" is part of a folder's name, never another user's home folder.
std::string target_dir_path(py::handle path) {
    return py::str(imports::os_path().attr("abspath")(str_of(path)));
}

py::object yaml() { return imports::module(kModule).attr("yaml"); }

py::object env_get(const char* name) { return imports::os().attr("environ").attr("get")(name); }

// A non-empty mapping loaded from YAML that holds `key`.
bool yml_has(py::handle yml, const char* key) {
    if (yml.is_none() || !py::isinstance(yml, imports::module("collections.abc").attr("Mapping")))
        return false;
    return py::len(yml) > 0 && yml.contains(key);
}

py::object load_yaml_file(const std::string& path) {
    return yaml().attr("load")(utils::files::read_file(py::str(path), false));
}

std::string read_text(const std::string& path) {
    return py::str(utils::files::read_file(py::str(path), false));
}

py::tuple run_result(py::object out, py::object err, bool success) {
    return py::make_tuple(std::move(out), std::move(err), success);
}

// --- construction and paths ----------------------------------------------------------------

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
        numbers.append(text.empty() ? py::int_(0) : py::int_(py::str(text.substr(0, 1))));
    }
    py::tuple version_tuple(numbers);
    self.attr("version_tuple") = version_tuple;
    self.attr("dbt1_5") = version_tuple >= py::object(py::make_tuple(1, 5));
    self.attr("dbt1_6") = version_tuple >= py::object(py::make_tuple(1, 6));

    if (utils::strings::has_text(target_path))
        self.attr("target_path") = target_dir_path(target_path);
    self.attr("get_project_yml_file")();
    self.attr("get_target_paths")();
    self.attr("get_macro_path")();
    if (utils::strings::has_text(deferral_target_path))
        self.attr("deferral_target_path") = target_dir_path(deferral_target_path);
    self.attr("dbt_profiles_dir") = utils::strings::has_text(dbt_profiles_dir)
                                        ? dbt_profiles_dir
                                        : self.attr("get_profiles_dir")();
    if (manifest_req) self.attr("mount_manifest")();
    if (catalog_req) self.attr("mount_catalog")();

    std::string root = py::str(self.attr("dbt_root_path"));
    if (!path_exists(root)) err::exception("Project path do not exist: " + root);
}

void get_project_yml_file(py::object self) {
    std::string path = join(self.attr("dbt_root_path"), py::str("dbt_project.yml"));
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

py::object get_macro_path(py::object self) {
    py::object root = self.attr("dbt_root_path");
    py::object yml = self.attr("dbt_project_yml");
    std::string default_path = join(root, py::str("macros"));
    py::object chosen = py::str(default_path);
    if (yml_has(yml, "macro-paths")) {
        py::list joined;
        for (auto entry : yml[py::str("macro-paths")]) joined.append(py::str(join(root, entry)));
        if (!joined.contains(py::str(default_path))) chosen = joined[0];
    }
    self.attr("macro_path") = chosen;
    return chosen;
}

py::object get_packages_path(py::object self) {
    py::object root = self.attr("dbt_root_path");
    py::object yml = self.attr("dbt_project_yml");
    py::object sub = yml_has(yml, "packages-install-path")
                         ? py::object(yml[py::str("packages-install-path")])
                         : py::object(py::str("dbt_packages"));
    py::object path = py::str(join(root, sub));
    self.attr("packages_path") = path;
    return path;
}

// --- profiles --------------------------------------------------------------------------------

py::object get_profiles_dir(py::object self) {
    py::object env_dir = env_get("DBT_PROFILES_DIR");
    if (!env_dir.is_none()) return env_dir;
    py::object root = self.attr("dbt_root_path");
    if (path_exists(join(root, py::str("profiles.yml")))) return root;
    std::string home_dbt =
        join(str_of(imports::os_path().attr("expanduser")("~")), std::string(".dbt"));
    if (path_exists(join(home_dbt, std::string("profiles.yml")))) return py::str(home_dbt);
    err::exception("Could not find profiles.yml file");
}

py::tuple profile_target_in(py::object self, py::object dir);
void write_profile_in(py::object dir, py::object details);

py::tuple get_profile_target(py::object self) {
    return profile_target_in(self, self.attr("get_profiles_dir")());
}

void update_profile(py::object self, py::object details) {
    write_profile_in(self.attr("get_profiles_dir")(), details);
}

// --- locks on the target directory -------------------------------------------------------------

// Calls of several processes on one project share its target directory, and dbt rewrites its
// artifacts there in place. A lock file in the target directory keeps a reader from seeing a
// half-written artifact: dbt runs that write artifacts hold it exclusively, readers shared. Held
// per process and counted, so that a mount that builds (exclusive) can run dbt, which locks again.
class TargetLock {
  public:
    // One lock per directory however it is written: the same file locked twice by one process
    // through two descriptors would wait for itself.
    TargetLock(const std::string& target_dir, bool exclusive)
        : dir_(py::str(imports::os_path().attr("realpath")(target_dir))) {
        auto found = held().find(dir_);
        if (found != held().end()) {
            if (exclusive && !found->second.exclusive) {
                wait_for(found->second.fd, LOCK_EX);
                found->second.exclusive = true;
            }
            ++found->second.count;
            active_ = true;
            return;
        }
        int fd = open_lock_file(exclusive);
        // No lock file (a reader without a target directory yet, or a directory nobody may write
        // to): no other call writes artifacts there either, so this one goes on unlocked.
        if (fd < 0) return;
        try {
            wait_for(fd, exclusive ? LOCK_EX : LOCK_SH);
        } catch (...) {
            ::close(fd);
            throw;
        }
        held()[dir_] = Held{fd, 1, exclusive};
        active_ = true;
    }
    ~TargetLock() {
        if (!active_) return;
        auto found = held().find(dir_);
        if (found == held().end() || --found->second.count > 0) return;
        ::close(found->second.fd);
        held().erase(found);
    }
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

  private:
    struct Held {
        int fd;
        int count;
        bool exclusive;
    };
    static std::map<std::string, Held>& held() {
        static std::map<std::string, Held> locks;
        return locks;
    }

    // A reader creates nothing: without a target directory there is nothing to read.
    int open_lock_file(bool exclusive) const {
        if (!exclusive && !imports::os_path().attr("isdir")(dir_).cast<bool>()) return -1;
        try {
            imports::os().attr("makedirs")(dir_, "exist_ok"_a = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return -1;
        }
        std::string path = dir_ + "/.kestrovan.lock";
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }

    static void wait_for(int fd, int operation) {
        int failure = utils::files::wait_for_flock(fd, operation);
        if (failure == 0) return;
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }

    std::string dir_;
    bool active_ = false;
};

std::string directory_of(py::handle path) {
    return py::str(imports::os_path().attr("dirname")(path));
}

// dbt rewrites its JSON artifacts in the target directory unless told not to write them.
std::optional<std::string> artifact_writer_dir(py::object self, bool write_json) {
    py::object target = py::getattr(self, "target_path", py::none());
    if (!write_json || !utils::strings::has_text(target)) return std::nullopt;
    return str_of(target);
}

// dbt rewrites its JSON artifacts in place. A run that does not come back (an interrupt, or an
// error raised out of dbt) may have stopped half-way through writing one, which would then be
// cut short for every later call. So the artifacts this program reads are copied aside before
// such a run and, when an exception leaves it, renamed back into place; an artifact the run began
// from nothing is removed. A run that returns, failed or not, keeps what dbt wrote.
class KeptArtifacts {
  public:
    explicit KeptArtifacts(const std::string& target_dir)
        : exceptions_(std::uncaught_exceptions()) {
        namespace fs = std::filesystem;
        for (const char* name : {"manifest.json", "catalog.json", "run_results.json"}) {
            Kept kept{
                (fs::path(target_dir) / name).string(),
                (fs::path(target_dir) / (std::string(".") + name + ".kestrovan-kept")).string(),
                false, false};
            std::error_code ec;
            kept.existed = fs::exists(kept.path, ec);
            if (kept.existed) {
                kept.copied =
                    fs::copy_file(kept.path, kept.copy, fs::copy_options::overwrite_existing, ec) &&
                    !ec;
                // No room for the copy: the run goes on unguarded; a damaged file is rebuilt by
                // the next call that reads it.
                if (!kept.copied) ::unlink(kept.copy.c_str());
            }
            files_.push_back(std::move(kept));
        }
    }
    ~KeptArtifacts() {
        bool stopped = std::uncaught_exceptions() > exceptions_;
        for (const Kept& kept : files_) {
            if (!stopped) {
                if (kept.copied) ::unlink(kept.copy.c_str());
            } else if (kept.copied) {
                ::rename(kept.copy.c_str(), kept.path.c_str());
            } else if (!kept.existed) {
                ::unlink(kept.path.c_str());
            }
        }
    }
    KeptArtifacts(const KeptArtifacts&) = delete;
    KeptArtifacts& operator=(const KeptArtifacts&) = delete;

  private:
    struct Kept {
        std::string path;
        std::string copy;
        bool existed;
        bool copied;
    };
    int exceptions_;
    std::vector<Kept> files_;
};

// --- dbt command line and runners ----------------------------------------------------------

py::list generate_run_dbt_command(py::object self, py::object command, py::object cli_args,
                                  bool write_json, bool dbt_cache, bool defer) {
    bool dbt1_5 = self.attr("dbt1_5").cast<bool>();
    py::list args;
    if (!write_json) args.append("--no-write-json");
    args.append("--no-use-colors");
    if (!dbt1_5) args.append("--no-anonymous-usage-stats");
    if (!dbt_cache) args.append(dbt1_5 ? "--no-populate-cache" : "--cache-selected-only");
    for (auto word : command) args.append(word);
    if (!cli_args.is_none())
        for (auto word : cli_args) args.append(word);

    std::string sub_command;
    bool found = false;
    for (auto word : args) {
        std::string text = py::str(word);
        if (!text.starts_with("-")) {
            sub_command = text;
            found = true;
            break;
        }
    }
    if (!found) err::exception("No dbt sub-command in: " + str_of(py::repr(command)));

    if (defer && dbt::commands::is_defer_eligible(sub_command)) {
        py::object state = py::getattr(self, "deferral_target_path", py::none());
        if (!utils::strings::has_text(state)) err::exception("No deferral target path specified");
        args.append("--defer");
        args.append("--state");
        args.append(state);
    }
    py::object target = py::getattr(self, "target_path", py::none());
    if (dbt::commands::is_target_eligible(sub_command) && utils::strings::has_text(target)) {
        args.append("--target-path");
        args.append(target);
    }
    return args;
}

py::tuple dbt_runner(py::object self, py::object command, bool use_manifest_obj) {
    utils::files::CdGuard cd(self.attr("dbt_root_path"));
    py::object runner_cls = imports::dbt_cli_main().attr("dbtRunner");
    py::object runner = (use_manifest_obj && py::hasattr(self, "manifest_obj"))
                            ? runner_cls("manifest"_a = self.attr("manifest_obj"))
                            : runner_cls();
    py::object out = imports::io().attr("StringIO")();
    py::object err = imports::io().attr("StringIO")();
    // dbt takes the process's command line for its own: it parses it again and records it in
    // run_results.json and its log. The run sees its own dbt command line, never the program's,
    // whose options carry tokens.
    py::list argv;
    argv.append("dbt");
    for (auto word : command) argv.append(word);
    py::object result;
    {
        scopes::StdStreamsGuard streams(out, err);
        scopes::EnvVarsGuard env({{"DBT_PROFILES_DIR", str_of(self.attr("dbt_profiles_dir"))},
                                  {"DBT_TARGET_PATH", str_of(self.attr("target_path"))}});
        scopes::ArgvGuard command_line(argv);
        result = runner.attr("invoke")(command, "send_anonymous_usage_stats"_a = false);
        command_line.restore();
        env.restore();
        streams.restore();
    }
    // dbt's runner catches everything, an interrupt included, and hands it back in its result.
    // A request to stop goes on as it came; any other error is dbt's failure, and its message
    // joins the run's error text unless dbt's own output already tells it (dbt logs most errors;
    // those it meets before its logging starts, such as a bad option, it only hands back).
    py::object output_text = out.attr("getvalue")();
    py::object error_text = err.attr("getvalue")();
    py::object exception = py::getattr(result, "exception", py::none());
    if (!exception.is_none()) {
        if (stop_signals::is_stop_request(exception)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
            throw py::error_already_set();
        }
        std::string message = str_of(exception);
        if (message.empty()) message = str_of(py::type::handle_of(exception).attr("__name__"));
        std::string text = str_of(error_text);
        if (str_of(output_text).find(message) == std::string::npos &&
            text.find(message) == std::string::npos) {
            if (!text.empty() && !text.ends_with("\n")) text += "\n";
            error_text = py::str(text + message);
        }
    }
    stop_signals::raise_if_pending();
    return py::make_tuple(output_text, error_text, result.attr("success").cast<bool>(),
                          result.attr("result"));
}

// The `dbt` program: the one on the search path, else the one installed beside the running
// interpreter (a virtual environment used without activating it). Without either, the bare name
// lets the start fail with the usual "No such file or directory".
py::object dbt_program() {
    py::object which = imports::module("shutil").attr("which");
    py::object found = which("dbt");
    if (!found.is_none()) return found;
    std::string interpreter = py::str(imports::sys().attr("executable"));
    if (!interpreter.empty() && interpreter.front() == '/') {
        found = which("dbt", "path"_a = imports::os_path().attr("dirname")(interpreter));
        if (!found.is_none()) return found;
    }
    return py::str("dbt");
}

py::tuple dbt_cli(py::object self, py::object command) {
    py::dict env(imports::os().attr("environ"));
    env["DBT_PROFILES_DIR"] = py::str(self.attr("dbt_profiles_dir"));
    env["DBT_TARGET_PATH"] = py::str(self.attr("target_path"));
    py::list argv;
    argv.append(dbt_program());
    for (auto word : command) argv.append(word);
    py::object done = imports::subprocess().attr("run")(
        argv, "cwd"_a = self.attr("dbt_root_path"), "env"_a = env, "capture_output"_a = true,
        "text"_a = true, "encoding"_a = "utf-8", "errors"_a = "replace");
    py::object out = done.attr("stdout");
    py::object err = done.attr("stderr");
    // A non-zero exit status is a failed run too, even without a failure marker in the output.
    stop_signals::raise_if_pending();
    bool success = !dbt::errors::has_dbt_error(str_of(out)) && str_of(err).empty() &&
                   done.attr("returncode").cast<int>() == 0;
    return run_result(out, err, success);
}

py::tuple run_dbt_command(py::object self, py::object command, py::object cli_args, bool write_json,
                          bool dbt_cache, bool use_manifest_obj, bool defer, bool force_terminal) {
    py::object args =
        self.attr("generate_run_dbt_command")(command, cli_args, write_json, dbt_cache, defer);
    py::object out, err;
    bool success = false;
    std::optional<TargetLock> lock;
    std::optional<KeptArtifacts> kept;
    if (auto dir = artifact_writer_dir(self, write_json)) {
        lock.emplace(*dir, true);
        kept.emplace(*dir);
    }
    {
        utils::functions::SuppressStdoutGuard quiet;
        py::tuple result;
        if (self.attr("dbt1_5").cast<bool>() && !force_terminal)
            result = self.attr("dbt_runner")(args, "use_manifest_obj"_a = use_manifest_obj);
        else
            result = self.attr("dbt_cli")(args);
        out = result[0];
        err = result[1];
        success = result[2].cast<bool>();
        quiet.restore();
    }
    if (!str_of(err).empty()) success = false;
    return run_result(out, err, success);
}

// --- dbt operations and node selection ---------------------------------------------------------

py::tuple dbt_parse(py::object self) {
    if (!self.attr("dbt1_5").cast<bool>()) {
        py::list command;
        command.append("parse");
        command.append("--write-manifest");
        return self.attr("run_dbt_command")(command, "write_json"_a = true);
    }
    py::list command;
    command.append("parse");
    py::object args = self.attr("generate_run_dbt_command")(command, "write_json"_a = true);
    py::tuple result;
    std::optional<TargetLock> lock;
    std::optional<KeptArtifacts> kept;
    if (auto dir = artifact_writer_dir(self, true)) {
        lock.emplace(*dir, true);
        kept.emplace(*dir);
    }
    {
        utils::functions::SuppressStdoutGuard quiet;
        result = self.attr("dbt_runner")(args);
        quiet.restore();
    }
    bool success = result[2].cast<bool>();
    if (success) self.attr("manifest_obj") = result[3];
    return run_result(result[0], result[1], success);
}

py::object get_node_list(py::object self, py::object node_ids, py::object predecessor_depth,
                         py::object successor_depth) {
    if (node_ids.is_none() || py::len(node_ids) == 0) {
        py::list keys;
        for (auto key : self.attr("manifest")[py::str("nodes")]) keys.append(key);
        return keys;
    }
    if (py::len(node_ids) == 1) return node_ids;
    return self.attr("get_ancestors_and_descendants")(node_ids, predecessor_depth, successor_depth);
}

py::tuple dbt_compile(py::object self, py::object node_ids, bool write_json, bool dbt_cache,
                      py::object predecessor_depth, py::object successor_depth,
                      bool update_manifest, bool prevent_recursion, bool defer) {
    py::list command;
    command.append("compile");
    if (prevent_recursion) command.append("-f");
    if (!node_ids.is_none() && py::len(node_ids) > 0) {
        command.append("-s");
        for (auto id : self.attr("get_node_list")(node_ids, predecessor_depth, successor_depth)) {
            py::list parts = py::str(id).attr("split")(".");
            command.append(parts[parts.size() - 1]);
        }
    }
    py::tuple result = self.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                                    "dbt_cache"_a = dbt_cache, "defer"_a = defer);
    if (update_manifest) self.attr("mount_manifest")("force_read"_a = true);
    return result;
}

py::tuple dbt_docs_generate(py::object self, bool compile) {
    py::list command;
    command.append("docs");
    command.append("generate");
    // dbt-duckdb 1.8 builds its catalog only after the compile step has opened its environment
    // ("environment requested before creation"), so a DuckDB catalog always compiles first.
    bool duckdb = py::str(self.attr("dialect")).cast<std::string>() == "duckdb";
    if (!compile && !duckdb) command.append("--no-compile");
    return self.attr("run_dbt_command")(command, "write_json"_a = true, "dbt_cache"_a = true);
}

// --- artifacts ---------------------------------------------------------------------------------

// --- checks of what the program reads in each artifact ---

// The parts of an artifact that the program reads, checked when it is loaded, so that a file that
// is whole JSON but wrong inside fails there, naming the file and the key, rather than deep in a
// reader or, worse, by passing a wrong value on.
std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

class ArtifactCheck {
  public:
    explicit ArtifactCheck(std::string where) : where_(std::move(where)) {}

    [[noreturn]] void wrong(const std::string& keys, const char* expected, py::handle value) const {
        err::value_error(where_ + keys + " must be " + expected + ", not " + type_name(value));
    }
    static std::string key(const std::string& keys, py::handle name) {
        return keys + "[\"" + py::str(name).cast<std::string>() + "\"]";
    }
    // The value of `name` in `record` when it is there (borrowed), else null.
    static PyObject* field(py::handle record, const char* name) {
        return PyDict_GetItemString(record.ptr(), name);
    }
    py::dict mapping(const std::string& keys, py::handle value) const {
        if (!PyDict_Check(value.ptr())) wrong(keys, "a mapping", value);
        return py::reinterpret_borrow<py::dict>(value);
    }
    void text_fields(const std::string& keys, py::handle record,
                     std::initializer_list<const char*> names, bool null_allowed) const {
        for (const char* name : names) {
            PyObject* value = field(record, name);
            if (value == nullptr || PyUnicode_Check(value)) continue;
            if (null_allowed && value == Py_None) continue;
            wrong(key(keys, py::str(name)), null_allowed ? "text or null" : "text", value);
        }
    }
    PyObject* required(py::handle document, const char* section) const {
        PyObject* value = field(document, section);
        if (value == nullptr)
            err::value_error(where_ + "its top-level key \"" + section + "\" is missing");
        return value;
    }
    // A mapping from unique id to record; `each` checks one record at its key path.
    template <typename Each>
    void records(py::handle document, const char* section, bool is_required, Each each) const {
        PyObject* value = is_required ? required(document, section) : field(document, section);
        if (value == nullptr) return;
        std::string keys = key("", py::str(section));
        for (auto [id, record] : mapping(keys, value)) each(key(keys, id), record);
    }

  private:
    std::string where_;
};

// A node or source record of the manifest.
void check_manifest_record(const ArtifactCheck& check, const std::string& keys, py::handle record) {
    check.mapping(keys, record);
    check.text_fields(keys, record, {"relation_name", "database", "schema", "name", "alias"}, true);
    check.text_fields(keys, record, {"original_file_path", "resource_type", "unique_id"}, false);
    if (PyObject* config = ArtifactCheck::field(record, "config"))
        check.mapping(ArtifactCheck::key(keys, py::str("config")), config);
}

void check_manifest(const ArtifactCheck& check, py::handle document) {
    auto record = [&](const std::string& keys, py::handle value) {
        check_manifest_record(check, keys, value);
    };
    check.records(document, "nodes", true, record);
    check.records(document, "sources", false, record);
    PyObject* disabled = ArtifactCheck::field(document, "disabled");
    if (disabled != nullptr && disabled != Py_None) {
        check.records(document, "disabled", false, [&](const std::string& keys, py::handle list) {
            if (!PyList_Check(list.ptr())) check.wrong(keys, "a list", list);
            for (std::size_t i = 0; i < py::len(list); ++i)
                record(keys + "[" + std::to_string(i) + "]", list[py::int_(i)]);
        });
    }
    PyObject* parent_map = ArtifactCheck::field(document, "parent_map");
    if (parent_map != nullptr && parent_map != Py_None) {
        check.records(document, "parent_map", false, [&](const std::string& keys, py::handle list) {
            if (!PyList_Check(list.ptr())) check.wrong(keys, "a list", list);
            for (auto parent : list)
                if (!PyUnicode_Check(parent.ptr()))
                    check.wrong(keys, "a list of unique ids", parent);
        });
    }
}

void check_catalog(const ArtifactCheck& check, py::handle document) {
    auto entry = [&](const std::string& keys, py::handle value) {
        check.mapping(keys, value);
        check.text_fields(keys, value, {"unique_id"}, false);
        PyObject* columns = ArtifactCheck::field(value, "columns");
        if (columns == nullptr) return;
        std::string column_keys = ArtifactCheck::key(keys, py::str("columns"));
        for (auto [name, column] : check.mapping(column_keys, columns)) {
            std::string at = ArtifactCheck::key(column_keys, name);
            check.mapping(at, column);
            check.text_fields(at, column, {"type"}, true);
        }
    };
    check.records(document, "nodes", true, entry);
    check.records(document, "sources", false, entry);
}

void check_run_results(const ArtifactCheck& check, py::handle document) {
    PyObject* results = check.required(document, "results");
    if (!PyList_Check(results)) check.wrong("[\"results\"]", "a list", results);
    py::handle list(results);
    for (std::size_t i = 0; i < py::len(list); ++i) {
        std::string keys = "[\"results\"][" + std::to_string(i) + "]";
        py::handle result = list[py::int_(i)];
        check.mapping(keys, result);
        check.text_fields(keys, result, {"status", "unique_id"}, false);
    }
}

struct ArtifactKind {
    const char* name;  // as the messages call it
    void (*check)(const ArtifactCheck&, py::handle);
};
constexpr ArtifactKind kManifest{"dbt manifest", &check_manifest};
constexpr ArtifactKind kCatalog{"dbt catalog", &check_catalog};
constexpr ArtifactKind kRunResults{"dbt run results", &check_run_results};

// A dbt artifact parsed whole; a damaged one fails with a message naming the file and the damage.
// `empty_allowed`: an empty object is taken as it is (run results: it counts as none).
py::object load_artifact(py::object path, const ArtifactKind& kind, bool empty_allowed = false) {
    std::string where = "Could not read " + std::string(kind.name) + " " + str_of(path) + ": ";
    py::object document;
    try {
        document = utils::files::load_orjson(path);
    } catch (py::error_already_set& e) {
        py::object decode_error = imports::orjson().attr("JSONDecodeError");
        if (!e.matches(decode_error)) throw;
        // Same kind of error, its position kept; the message says which file and what it means.
        py::object original = e.value();
        py::object error = decode_error(
            where + "not valid JSON (damaged or cut short): " + str_of(original.attr("msg")),
            original.attr("doc"), original.attr("pos"));
        PyErr_SetObject(decode_error.ptr(), error.ptr());
        throw py::error_already_set();
    }
    if (!py::isinstance<py::dict>(document))
        err::value_error(where + "a JSON object was expected, not " + type_name(document));
    if (empty_allowed && py::len(document) == 0) return document;
    kind.check(ArtifactCheck(where), document);
    return document;
}

// Missing, or not whole JSON (a run killed while dbt wrote it): either way built again.
bool unreadable_artifact(const py::error_already_set& e) {
    return e.matches(PyExc_FileNotFoundError) ||
           e.matches(imports::orjson().attr("JSONDecodeError"));
}

std::optional<py::object> load_if_whole(py::object path, const ArtifactKind& kind) {
    try {
        return load_artifact(path, kind);
    } catch (py::error_already_set& e) {
        if (!unreadable_artifact(e)) throw;
        return std::nullopt;
    }
}

// What a failed dbt run said about its failure; nothing for a run that succeeded (or a stand-in
// that returns no run result).
std::optional<std::string> dbt_failure(py::handle run) {
    if (!py::isinstance<py::tuple>(run) || py::len(run) < 3 || truth(run[py::int_(2)]))
        return std::nullopt;
    return dbt::errors::failure_message(str_of(run[py::int_(0)]), str_of(run[py::int_(1)]));
}

// The artifact after the run that was to build it: when that run failed and left no readable
// file, the error is dbt's failure, not the missing file.
py::object load_built(py::object path, const ArtifactKind& kind, py::handle run,
                      const char* producer) {
    std::optional<std::string> failure;
    try {
        return load_artifact(path, kind);
    } catch (py::error_already_set& e) {
        if (unreadable_artifact(e)) failure = dbt_failure(run);
        if (!failure) throw;
    }
    // Raised on its own: the missing file is a consequence, not part of the story.
    err::exception("Could not build " + std::string(kind.name) + " " + str_of(path) + ": " +
                   producer + " failed: " + *failure);
}

// The mount rule shared by the manifest and the catalog.
void mount(py::object self, const char* member, const char* path_member, const char* producer,
           const char* command, const ArtifactKind& kind, bool read, bool force_read,
           bool force_run) {
    bool loaded = py::hasattr(self, member);
    if (loaded && !force_run && !force_read) return;
    py::object path = self.attr(path_member);
    std::string dir = directory_of(path);
    if (!read) {
        bool build = force_run || !path_exists(str_of(path));
        TargetLock lock(dir, build);
        // Another call may have built the file while this one waited for the lock.
        if (build && !force_run && path_exists(str_of(path))) build = false;
        if (build) self.attr(producer)();
        if ((force_read || force_run) && py::hasattr(self, member)) py::delattr(self, member);
        return;
    }
    if (!force_run && path_exists(str_of(path))) {
        TargetLock lock(dir, false);
        if (auto document = load_if_whole(path, kind)) {
            self.attr(member) = *document;
            return;
        }
    }
    // Missing or damaged (or a run forced): built under the exclusive lock, unless another call
    // built it whole while this one waited for the lock.
    TargetLock lock(dir, true);
    if (!force_run) {
        if (auto document = load_if_whole(path, kind)) {
            self.attr(member) = *document;
            return;
        }
    }
    py::object run = self.attr(producer)();
    self.attr(member) = load_built(path, kind, run, command);
}

void mount_manifest(py::object self, bool read, bool force_read, bool force_run) {
    mount(self, "manifest", "manifest_path", "dbt_parse", "dbt parse", kManifest, read, force_read,
          force_run);
}

void mount_catalog(py::object self, bool read, bool force_run, bool force_read) {
    mount(self, "catalog", "catalog_path", "dbt_docs_generate", "dbt docs generate", kCatalog, read,
          force_read, force_run);
}

void save_catalog(py::object self) {
    self.attr("mount_catalog")();
    py::object path = self.attr("catalog_path");
    TargetLock lock(directory_of(path), true);
    utils::files::save_orjson(path, self.attr("catalog"));
}

py::object get_run_results(py::object self) {
    py::object path = self.attr("run_results_path");
    TargetLock lock(directory_of(path), false);
    self.attr("run_results") =
        path_exists(str_of(path)) ? load_artifact(path, kRunResults, true) : py::none();
    return self.attr("run_results");
}

void dump_run_results_from_dir(py::object self, py::object dir_path) {
    py::object data =
        load_artifact(py::str(join(dir_path, py::str("run_results.json"))), kRunResults, true);
    self.attr("run_results") = data;
    utils::files::save_orjson(self.attr("run_results_path"), data);
}

// --- model graph, neighbourhoods and relation names ------------------------------------------

bool kept_in_graph(const std::string& id, bool include_sources) {
    if (id.starts_with("model.") || id.starts_with("analysis") || id.starts_with("snapshot"))
        return true;
    return include_sources && (id.starts_with("source.") || id.starts_with("seed."));
}

void build_model_graph(py::object self, bool include_sources, bool rebuild) {
    if (py::hasattr(self, "model_graph") && !rebuild) return;
    self.attr("mount_manifest")();
    py::object graph = imports::networkx().attr("DiGraph")();
    py::object parent_map = self.attr("manifest").attr("get")("parent_map");
    if (parent_map.is_none())
        err::value_error("Could not build the model graph from dbt manifest " +
                         str_of(self.attr("manifest_path")) +
                         ": its top-level key \"parent_map\" is missing");
    for (auto item : parent_map.attr("items")()) {
        py::object id = item[py::int_(0)];
        graph.attr("add_node")(id);
        for (auto parent : item[py::int_(1)]) graph.attr("add_edge")(id, parent);
    }
    py::list removed;
    for (auto node : graph.attr("nodes"))
        if (!kept_in_graph(str_of(node), include_sources)) removed.append(node);
    for (auto node : removed)
        utils::graphs::remove_node_and_reconnect(graph, py::reinterpret_borrow<py::object>(node));
    self.attr("model_graph") = graph;
}

py::object get_ancestors_and_descendants(py::object self, py::object node_ids,
                                         py::object predecessor_depth, py::object successor_depth) {
    self.attr("build_model_graph")("include_sources"_a = false);
    py::object graph = self.attr("model_graph");
    py::list ids(node_ids);
    py::list exclude;
    exclude.append(true);
    py::list groups;
    groups.append(py::list());
    py::list up_depth;
    up_depth.append(predecessor_depth);
    py::list up = utils::graphs::add_parents(graph, groups, ids, up_depth, exclude);
    py::list down_depth;
    down_depth.append(successor_depth);
    py::list down =
        utils::graphs::add_parents(graph.attr("reverse")(), up, ids, down_depth, exclude);
    return down[0];
}

py::object get_relation_name(py::object self, py::object node_id) {
    self.attr("mount_manifest")();
    py::object manifest = self.attr("manifest");
    const char* section = str_of(node_id).starts_with("source.") ? "sources" : "nodes";
    py::object record = manifest[py::str(section)].attr("get")(node_id);
    if (record.is_none() || py::len(record) == 0) return py::none();
    py::object relation = record.attr("get")("relation_name");
    if (!relation.is_none()) return relation;
    py::object database = record.attr("get")("database");
    py::object schema = record.attr("get")("schema");
    py::object name = record.attr("get")("name");
    if (database.is_none() || schema.is_none() || name.is_none()) return py::none();
    py::object alias = record.attr("get")("alias");
    std::string table = str_of(alias.is_none() ? name : alias);
    std::string dialect = str_of(self.attr("dialect"));
    if (dialect == "bigquery" || dialect == "databricks")
        return py::str("`" + str_of(database) + "`.`" + str_of(schema) + "`.`" + table + "`");
    return py::str(str_of(database) + "." + str_of(schema) + "." + table);
}

// --- compiled and run SQL -----------------------------------------------------------------------

std::string bare_name(py::handle node_id) {
    std::string id = py::str(node_id);
    auto dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(dot + 1);
}

void record_problem(py::object self, py::object errors, py::object node_id,
                    const std::string& message) {
    if (errors.is_none()) return;
    errors.attr("append")(
        lib::errors::make_error(node_id, "FILE_NOT_FOUND", py::str(message), self.attr("dialect")));
}

// The manifest record of a node: its entry under "nodes", else its first disabled entry.
py::object node_record(py::object manifest, py::object node_id) {
    py::object nodes = manifest[py::str("nodes")];
    if (nodes.contains(node_id)) return nodes[node_id];
    py::object disabled = manifest.attr("get")("disabled");
    if (!disabled.is_none() && disabled.contains(node_id)) {
        py::object entries = disabled[node_id];
        if (py::len(entries) > 0) return entries[py::int_(0)];
    }
    return py::none();
}

// Whether compiling could give the node SQL: seeds and sources have none, dbt never writes the
// compiled SQL of a snapshot (a compile would only rewrite the target's summaries), and no node
// whose record says its code is empty has any.
bool has_sql_to_compile(py::object self, py::object node_id) {
    py::object record = node_record(self.attr("manifest"), node_id);
    if (record.is_none()) return false;
    std::string type = py::str(record.attr("get")("resource_type", ""));
    if (type == "seed" || type == "source" || type == "snapshot") return false;
    py::object code = record.attr("get")("raw_code", record.attr("get")("raw_sql"));
    return code.is_none() || py::len(py::str(code)) > 0;
}

py::object get_compiled_sql_path(py::object self, py::object node_id, bool force_read,
                                 py::object errors, bool get_run_sql) {
    self.attr("mount_manifest")("force_read"_a = force_read);
    py::object record = node_record(self.attr("manifest"), node_id);
    if (record.is_none()) {
        record_problem(self, errors, node_id, "Node not found: " + bare_name(node_id));
        return py::none();
    }
    py::list parts = py::str(node_id).attr("split")(".");
    py::object base = self.attr(get_run_sql ? "run_sql_path" : "compiled_sql_path");
    std::string path =
        join(py::str(join(base, parts[1])), py::object(record[py::str("original_file_path")]));
    return py::str(path);
}

py::object get_compiled_sql(py::object self, py::object node_id, bool force_read, py::object errors,
                            bool get_run_sql, bool defer, bool run_if_necessary) {
    py::object path = self.attr("get_compiled_sql_path")(node_id, force_read, errors, get_run_sql);
    if (path.is_none()) return py::none();
    bool yaml_folder = is_schema_yaml_folder(str_of(path));
    try {
        if (!path_exists(str_of(path)) || yaml_folder || defer) {
            if (get_run_sql) {
                self.attr("generate_run_sql_files")();
            } else if (run_if_necessary && has_sql_to_compile(self, node_id)) {
                py::list one;
                one.append(node_id);
                self.attr("dbt_compile")(one, "write_json"_a = true, "dbt_cache"_a = false,
                                         "update_manifest"_a = defer, "defer"_a = defer);
            }
        }
        return py::str(read_text(str_of(path)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError) &&
            !(yaml_folder && e.matches(PyExc_IsADirectoryError)))
            throw;
        record_problem(self, errors, node_id,
                       (get_run_sql ? "Run SQL not found for " : "Compiled SQL not found for ") +
                           bare_name(node_id));
        return py::none();
    }
}

// --- DBTArgs ---------------------------------------------------------------------------------

struct DBTArgs {
    py::object profiles_dir, project_dir, profile, target, vars, threads;

    py::object to_namespace() const {
        py::dict fields;
        fields["profiles_dir"] = profiles_dir;
        fields["project_dir"] = project_dir;
        fields["profile"] = profile;
        fields["target"] = target;
        fields["vars"] = vars;
        fields["threads"] = threads;
        py::dict copied = imports::copy().attr("deepcopy")(fields);
        return imports::argparse().attr("Namespace")(**copied);
    }
};

// --- warehouse connection and database name -----------------------------------------------------

// The whole profiles mapping of `dir`/profiles.yml and the live settings of the project's default
// target inside it. A file that cannot be parsed, or lacks a part that the project needs, fails
// with a message that names the file and the part.
py::tuple profile_target_in(py::object self, py::object dir) {
    std::string file = join(dir, py::str("profiles.yml"));
    py::object whole;
    try {
        whole = load_yaml_file(file);
    } catch (py::error_already_set& e) {
        // A missing or unreadable file names itself already.
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_OSError)) throw;
        std::string message =
            "Could not read the dbt profiles file " + file + ": " + err::message_of(e);
        py::raise_from(e, PyExc_Exception, message.c_str());
        throw py::error_already_set();
    }
    self.attr("get_project_yml_file")();
    py::object yml = self.attr("dbt_project_yml");
    if (yml.is_none() || py::len(yml) == 0) err::exception("No dbt project yml found");
    py::object mapping = imports::module("collections.abc").attr("Mapping");
    if (!yml.contains("profile"))
        err::exception("The dbt_project.yml of " + str_of(self.attr("dbt_root_path")) +
                       " names no \"profile\"");
    py::object name = yml[py::str("profile")];
    auto quoted = [](py::handle value) { return str_of(py::repr(value)); };
    if (!py::isinstance(whole, mapping))
        err::exception("The dbt profiles file " + file + " holds no mapping of profiles");
    if (!whole.contains(name))
        err::exception("The dbt profiles file " + file + " has no profile named " + quoted(name));
    py::object profile = whole[name];
    std::string profile_in = "profile " + quoted(name) + " in " + file;
    std::string in_profile = "The " + profile_in;
    if (!py::isinstance(profile, mapping) || !profile.contains("outputs") ||
        !py::isinstance(profile[py::str("outputs")], mapping))
        err::exception(in_profile + " has no \"outputs\" mapping");
    if (!profile.contains("target")) err::exception(in_profile + " names no \"target\"");
    py::object target = profile[py::str("target")];
    py::object outputs = profile[py::str("outputs")];
    if (!outputs.contains(target))
        err::exception(in_profile + " does not have a target named " + quoted(target));
    py::object settings = outputs[target];
    if (!py::isinstance(settings, mapping))
        err::exception("The target " + quoted(target) + " of the " + profile_in +
                       " is not a mapping");
    return py::make_tuple(whole, settings);
}

// ruamel.yaml's writer keeps per-dump state that a failed dump leaves behind (later dumps of the
// same object then write nothing), so every write uses a fresh writer with the shared settings.
py::object fresh_yaml_writer() {
    py::object writer = imports::ruamel_yaml().attr("YAML")();
    writer.attr("indent")("mapping"_a = 2, "sequence"_a = 4, "offset"_a = 2);
    return writer;
}

void write_profile_in(py::object dir, py::object details) {
    py::object buffer = imports::io().attr("StringIO")();
    fresh_yaml_writer().attr("dump")(details, buffer);
    // Written beside the original and renamed over it: a failure leaves the user's file intact.
    utils::files::write_text_atomic(join(dir, py::str("profiles.yml")),
                                    py::str(buffer.attr("getvalue")()));
}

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

// --- temporary profile patches
// ---------------------------------------------------------------------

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

// --- run-SQL generation ----------------------------------------------------------------------

// What one spawned child of run-SQL generation does: the node's dbt run on the project copy it is
// handed. Picklable, so that a fresh interpreter can take it.
struct RunSqlChild {
    py::object command;
    bool write_json;
    bool dbt_cache;
    void operator()(py::object project) const {
        project.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                        "dbt_cache"_a = dbt_cache, "use_manifest_obj"_a = true);
    }
};

py::tuple generate_run_sql_files(py::object self, py::object node_ids, bool write_json,
                                 bool dbt_cache, py::object predecessor_depth,
                                 py::object successor_depth, bool update_manifest,
                                 bool prevent_recursion, double time_limit, double time_increment) {
    self.attr("mount_manifest")("force_run"_a = true);
    py::list base;
    base.append("run");
    if (prevent_recursion) base.append("-f");
    py::list node_list;
    if (!node_ids.is_none() && py::len(node_ids) > 0) {
        node_list =
            py::list(self.attr("get_node_list")(node_ids, predecessor_depth, successor_depth));
    } else {
        for (auto key : self.attr("manifest")[py::str("nodes")]) node_list.append(key);
    }

    // dbt's parsed manifest does not survive the trip into a fresh interpreter (its node lookups
    // break when unpickled), so the children get a copy without it and their dbt parses afresh.
    py::object handed = imports::copy().attr("copy")(self);
    if (py::hasattr(handed, "manifest_obj")) py::delattr(handed, "manifest_obj");
    py::object context = imports::module("multiprocessing").attr("get_context")("spawn");
    py::object sleep = imports::module("time").attr("sleep");
    py::dict outcomes;
    for (auto node : node_list) {
        py::object node_id = py::reinterpret_borrow<py::object>(node);
        py::object found_path = self.attr("get_compiled_sql_path")(node_id, "get_run_sql"_a = true);
        if (found_path.is_none()) err::exception("Node not found: " + str_of(node_id));
        std::string path = py::str(found_path);
        if (is_file(path)) imports::os().attr("remove")(path);
        py::list command;
        for (auto word : base) command.append(word);
        command.append("-s");
        py::list parts = py::str(node_id).attr("split")(".");
        command.append(parts[parts.size() - 1]);

        py::object child = context.attr("Process")(
            "target"_a = py::cast(RunSqlChild{command, write_json, dbt_cache}),
            "args"_a = py::make_tuple(handed));
        child.attr("start")();
        bool found = false;
        try {
            child.attr("join")(time_limit);
            double time_count = 0;
            while (true) {
                if (is_file(path)) {
                    child.attr("terminate")();
                    found = true;
                    break;
                }
                if (time_count > time_limit) break;
                if (!child.attr("is_alive")().cast<bool>()) break;
                time_count += time_increment;
                sleep(time_increment);
            }
        } catch (...) {
            // Interrupted while waiting: the child of this node does not outlive the call.
            child.attr("terminate")();
            throw;
        }
        outcomes[node_id] = found;
    }
    if (update_manifest) self.attr("mount_manifest")("force_read"_a = true);
    bool all_found = true;
    for (auto item : outcomes.attr("values")()) all_found = all_found && item.cast<bool>();
    return run_result(imports::json().attr("dumps")(outcomes), py::str(""), all_found);
}

// --- temporary module patching ------------------------------------------------------------------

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

}  // namespace

py::object DBTProject() { return imports::module(kModule).attr("DBTProject"); }

void register_project(py::module_& m) {
    // One round-trip YAML reader and writer for every project: keeps comments and key order. Made
    // when first read: a start that touches no YAML does not import the YAML library.
    modules::lazy_attributes(m, {{"yaml", [] { return fresh_yaml_writer(); }}});

    py::class_<DBTArgs>(m, "DBTArgs")
        .def(py::init([](py::object profiles_dir, py::object project_dir, py::object profile,
                         py::object target, py::object vars, py::object threads) {
                 return DBTArgs{std::move(profiles_dir),
                                std::move(project_dir),
                                std::move(profile),
                                std::move(target),
                                vars.is_none() ? py::dict() : vars,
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
        .def("__eq__",
             [](const DBTArgs& a, py::object other) -> py::object {
                 if (!py::isinstance<DBTArgs>(other))
                     return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                 const DBTArgs& b = other.cast<const DBTArgs&>();
                 return py::bool_(a.profiles_dir.equal(b.profiles_dir) &&
                                  a.project_dir.equal(b.project_dir) &&
                                  a.profile.equal(b.profile) && a.target.equal(b.target) &&
                                  a.vars.equal(b.vars) && a.threads.equal(b.threads));
             })
        .def("__repr__",
             [](const DBTArgs& a) {
                 return "DBTArgs(profiles_dir=" + str_of(py::repr(a.profiles_dir)) +
                        ", project_dir=" + str_of(py::repr(a.project_dir)) +
                        ", profile=" + str_of(py::repr(a.profile)) +
                        ", target=" + str_of(py::repr(a.target)) +
                        ", vars=" + str_of(py::repr(a.vars)) +
                        ", threads=" + str_of(py::repr(a.threads)) + ")";
             })
        .def(py::pickle(
            [](const DBTArgs& a) {
                return py::make_tuple(a.profiles_dir, a.project_dir, a.profile, a.target, a.vars,
                                      a.threads);
            },
            [](py::tuple t) { return DBTArgs{t[0], t[1], t[2], t[3], t[4], t[5]}; }));

    py::class_<RunSqlChild>(m, "_RunSqlChild")
        .def("__call__", &RunSqlChild::operator())
        .def(py::pickle(
            [](const RunSqlChild& c) {
                return py::make_tuple(c.command, c.write_json, c.dbt_cache);
            },
            [](py::tuple t) { return RunSqlChild{t[0], t[1].cast<bool>(), t[2].cast<bool>()}; }));

    py::class_<DBTProjectState> cls(m, "DBTProject", py::dynamic_attr());
    cls.def(py::init<>());
    cls.attr("max_threads") = 4;
    // Construction runs the steps on the instance after pybind11 has made it.
    py::object base_init = cls.attr("__init__");
    cls.attr("__init__") = py::cpp_function(
        [base_init](py::object self, py::object dbt_root_path, py::object dialect,
                    py::object version, py::object target_path, py::object deferral_target_path,
                    bool manifest_req, bool catalog_req, py::object dbt_profiles_dir, py::kwargs) {
            base_init(self);
            construct(self, dbt_root_path, dialect, version, target_path, deferral_target_path,
                      manifest_req, catalog_req, dbt_profiles_dir);
        },
        py::is_method(cls), py::name("__init__"), "dbt_root_path"_a, "dialect"_a, "version"_a,
        "target_path"_a = py::none(), "deferral_target_path"_a = py::none(),
        "manifest_req"_a = false, "catalog_req"_a = false, "dbt_profiles_dir"_a = py::none());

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
                state = state.attr("copy")();
                if (state.contains("connection")) state.attr("pop")("connection");
                return py::make_tuple(state);
            },
            [](py::tuple state) {
                return std::make_pair(DBTProjectState{}, state[0].cast<py::dict>());
            }));
}

}  // namespace kv::cli::project
