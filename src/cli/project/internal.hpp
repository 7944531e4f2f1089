// What the source files of kestrovan.cli.project share: the DBTProject methods each file defines
// (bound in src/cli/project.cpp), the helpers several files use and the guards of the target
// directory. Not for callers outside the module: they include cli/project.hpp.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/dbt/commands.hpp"
#include "cli/project.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/bounded_stop.hpp"
#include "py/child_processes.hpp"
#include "py/common.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"
#include "py/typing.hpp"

namespace kv::cli::project {

inline constexpr const char* kModule = "kestrovan.cli.project";

// The types that the signatures of DBTProject's operations name. The arguments stay plain objects
// that the operations convert as they always have (a tuple of node ids serves as well as a list).
using Text = typing::Named<"str">;
using OptionalText = typing::Named<"str | None">;
using NodeIds = typing::Named<"list[str]">;
using OptionalNodeIds = typing::Named<"list[str] | None">;
using Depth = typing::Named<"int | None">;
// dbt's words: a sub-command and its arguments, or a whole argument list.
using Command = typing::Named<"list[str]">;
using OptionalCommand = typing::Named<"list[str] | None">;
using Mapping = typing::Named<"dict[str, typing.Any]">;
using OptionalMapping = typing::Named<"dict[str, typing.Any] | None">;
// A patch table keyed by dialect: a DBTDialect member finds the entry stored under its text.
using DialectTable = typing::Named<"collections.abc.Mapping[str, typing.Any]">;
// A wrapper factory's adapter: given a function whose first argument is the project, the function
// wrapped.
using Adapter = typing::Decorator;
// The caller's list of problem records, to which a lookup appends.
using ProblemList = typing::Named<"list[kestrovan.cli.lib.errors.KestrovanCliError] | None">;

// The member that names the folder of the patched profile while a patched call runs
// (profile_patches.cpp); the project's readers of its profile take it over their own search.
inline constexpr const char* kPatchedProfilesDir = "_patched_profiles_dir";

// --- small helpers (helpers.cpp) --------------------------------------------------------------

using utils::files::join;
bool path_exists(const std::string& path);
bool is_schema_yaml_folder(const std::string& path);
py::object env_get(const char* name);
bool yml_has(py::handle yml, const char* key);
py::object load_yaml_file(const std::string& path);
// The UTF-8 text of a file that dbt wrote, byte for byte: its line ends too, which may stand
// inside the SQL's string literals and quoted names.
std::string read_text(const std::string& path);
// Whether the project's dialect is DuckDB.
bool is_duckdb(py::object self);
py::tuple run_result(py::object out, py::object err, bool success);

// --- construction and paths (paths.cpp) -------------------------------------------------------

void construct(py::object self, py::object dbt_root_path, py::object dialect, py::object version,
               py::object target_path, py::object deferral_target_path, bool manifest_req,
               bool catalog_req, py::object dbt_profiles_dir);
void get_project_yml_file(py::object self);
void get_target_paths(py::object self);
Text get_macro_path(py::object self);
Text get_packages_path(py::object self);
std::string packages_folder(py::object self);

// --- the files dbt reads and writes (files_for_dbt.cpp) ---------------------------------------

// Refuses, naming the file, what dbt is about to read or write and cannot, among the project's
// files, its source folders and packages, the target folder with the SQL dbt writes below it, the
// log folders and the deferral state: a pipe, a device or a socket (dbt would hang on it or fill
// memory from it), and a file that dbt reads whole beyond the program's own limit for its kind
// (seeds excepted). `args` is dbt's command line (for its --log-path). Called before every dbt
// run, with check_profiles_file; it looks at each file's status only, and reads a file only when
// the file tells no size.
void check_files_for_dbt(py::object self, py::handle args);
// Why dbt's artifacts cannot go into the target folder `target`: something else than a folder
// stands there, or a link that leads nowhere ("'…' cannot hold dbt's artifacts: …"). Nothing for a
// folder, a link to one, or a folder that dbt can make.
std::optional<std::string> unusable_target(const std::string& target);

// --- profiles (profiles.cpp) ------------------------------------------------------------------

Text get_profiles_dir(py::object self);
typing::Named<"tuple[dict[str, typing.Any], dict[str, typing.Any]]"> get_profile_target(
    py::object self);
void update_profile(py::object self, Mapping details);
py::tuple profile_target_in(py::object self, py::object dir);
// The profiles file that dbt will read for this project, when there is one: a regular file of
// bounded size holding a mapping of profiles, the project's profile a mapping.
void check_profiles_file(py::object self);
void write_profile_in(py::object dir, py::object details);

// --- locks on the target directory (locks.cpp) ------------------------------------------------

// Calls of several processes on one project share its target directory, and dbt rewrites its
// artifacts there in place. A lock file in the target directory keeps a reader from seeing a
// half-written artifact: dbt runs that write artifacts hold it exclusively, readers shared.
// Within a process one descriptor per directory carries the lock, shared by its threads: a thread
// holds it shared beside other readers, or exclusively alone, and waits (without the GIL) while
// another thread opens the file, waits for it or writes. A thread's locks nest, so that a mount
// that builds (exclusive) can run dbt, which locks again. The lock file is never opened through a
// link, nor is anything else under its name: a writer that finds a folder, a link, a hard link or
// the like there is refused with an Exception naming it (a reader goes on unlocked). A writer for
// which the lock file cannot be made for want of room is refused with that OSError.
class TargetLock {
  public:
    TargetLock(const std::string& target_dir, bool exclusive);
    ~TargetLock();
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;
    // Whether the lock is held (without a lock file a call goes on unlocked).
    bool held() const { return active_; }

  private:
    // A reader creates nothing: without a target directory there is nothing to read.
    int open_lock_file(bool exclusive) const;

    std::string given_;  // the target directory as the caller named it
    std::string dir_;
    bool exclusive_;
    std::thread::id owner_;
    bool active_ = false;
};

// The lock file in a target directory.
inline constexpr const char* kLockFileName = ".kestrovan.lock";

std::string directory_of(py::handle path);

// The target directory of a run that `writes` artifacts, when the project has one.
std::optional<std::string> artifact_writer_dir(py::object self, bool writes);

// Refuses a run that finds something else than a file (of lstat's status `seen`) at `path` in the
// target directory, where it cannot do `what` with it: an Exception saying "<what>: <path> is
// <its kind>, not a file; remove it and run again", a file of several names being "a hard link".
[[noreturn]] void refuse_non_file(const std::string& what, const std::string& path,
                                  const struct stat& seen);

// --- artifacts kept aside while a dbt run may rewrite them (kept_artifacts.cpp) ---------------

// What an artifact kept aside is named, beside it: "." + the artifact's name + this.
inline constexpr const char* kKeptSuffix = ".kestrovan-kept";

// dbt rewrites its JSON artifacts in place. A run that does not come back (an interrupt, or an
// error raised out of dbt) may have stopped half-way through writing one, and a run that fails for
// want of room (a full disk) leaves it cut short: either way it would be cut short for every later
// call. So before such a run the artifacts are renamed aside, which needs no room (a copy takes
// their place where there is room for one, since dbt may read them first), and put back by rename
// when an exception leaves the run or a failed run leaves one missing or not whole JSON; an
// artifact the run began from nothing is removed then. A run that returns keeps the whole
// artifacts dbt wrote. A stopped process ended by force while the run is under way puts the
// artifacts back as well, and a run killed with -9 leaves its names aside to the next holder of the
// target directory's lock (restore_leftovers).
class KeptArtifacts {
  public:
    // Refused with an Exception naming it when something else than a file stands under a kept
    // name, and with the OSError naming the artifact when one cannot be renamed aside.
    explicit KeptArtifacts(const std::string& target_dir);
    ~KeptArtifacts();
    // The run failed: each artifact that it left missing or cut short (not whole JSON) is put
    // back, or removed when there was none before it (the next reader builds it); so is a catalog
    // that it wrote without any of the nodes the earlier one held. A run that succeeded pays
    // nothing for this. Returns the paths of those that dbt left cut short.
    std::vector<std::string> after_failed_run();
    // Under the target directory's lock, the artifacts of a killed run found aside: each that is
    // whole JSON takes its place again unless a whole one is there, and the name aside goes.
    static void restore_leftovers(const std::string& target_dir);
    KeptArtifacts(const KeptArtifacts&) = delete;
    KeptArtifacts& operator=(const KeptArtifacts&) = delete;

  private:
    struct Kept {
        std::string path;
        std::string aside_path;
        bool existed;
        bool aside;  // the earlier artifact is at aside_path, to be put back or dropped
    };
    // The artifacts of before put back, the names aside gone.
    static void put_back(const std::vector<Kept>& files);

    int exceptions_;
    std::vector<Kept> files_;
    std::optional<stop_signals::AtForcedEnd> at_forced_end_;
};

// --- dbt command line and runners (runners.cpp) -----------------------------------------------

Command generate_run_dbt_command(py::object self, Command command, OptionalCommand cli_args,
                                 bool write_json, bool dbt_cache, bool defer);
// dbt's programmatic run: a DBTRunResult followed by dbt's own result object.
typing::Named<"tuple[str, str, bool, typing.Any]"> dbt_runner(py::object self, Command command,
                                                              bool use_manifest_obj);
DBTRunResult dbt_cli(py::object self, Command command);
DBTRunResult run_dbt_command(py::object self, Command command, OptionalCommand cli_args,
                             bool write_json, bool dbt_cache, bool use_manifest_obj, bool defer,
                             bool force_terminal);

// --- which dbt runs (releases.cpp) -------------------------------------------------------------

// The `dbt` program of a child run: the one on the search path, else the one installed beside the
// running interpreter (a virtual environment used without activating it). Without either, the bare
// name lets the start fail with the usual "No such file or directory".
struct DbtProgram {
    py::object path;
    bool on_search_path;
};
DbtProgram dbt_program();

// After a failed child run: when the `dbt` program that ran (`program`, started with `env`) is of a
// release that refuses the command line built for the release asked for (one before dbt 1.5 where
// 1.5 or later is asked for, or the other way round), what the answer says first: both releases,
// which program ran from which search path, and how to get the release asked for.
std::optional<std::string> child_release_mismatch(py::object self, const DbtProgram& program,
                                                  py::dict env);

// When dbt's programmatic runner cannot be had: said in place of the import's error when the dbt
// installed beside kestrovan is older than 1.5, which has none.
std::optional<std::string> in_process_release_mismatch(py::object self);

// While a dbt run may rewrite JSON artifacts in the target directory: the directory's exclusive
// lock, and the artifacts of before, kept to be put back when the run is cut short. Without the
// lock (a directory nobody may write to) nothing is kept aside. Raises, naming it, when something
// else than a file stands under the lock's name or an artifact's kept name, or when there is no
// room to make the lock file.
struct ArtifactWrite {
    std::optional<TargetLock> lock;
    std::optional<KeptArtifacts> kept;

    ArtifactWrite(py::object self, bool writes);
};

// The dbt sub-command of the argument list `args`, as the project's dbt release reads it.
std::optional<dbt::commands::SubCommand> sub_command_in(py::object self, py::handle args);

// Whether a run of dbt's argument list `args` may rewrite JSON artifacts: it is asked to write
// them, or its sub-command writes some whatever it is told, or its sub-command is not known.
bool run_writes_artifacts(py::object self, py::handle args, bool write_json);

// A run refused before dbt starts, because dbt is about to read or write a file that it cannot, or
// the artifacts cannot be guarded: the failed run says which file and why, as dbt's own failures
// are reported. Otherwise `guarded` holds the run's guard of the artifacts (nothing held unless
// the run `writes` them). A command line (`args`) that names its own profiles folder is left to
// dbt for the profiles.
std::optional<py::tuple> refused_run(py::object self, py::handle args,
                                     std::optional<ArtifactWrite>& guarded, bool writes);

// The error text `err` of a failed run once the artifacts it guarded are settled (those it cut
// short put back), led by what found no room as Python words it ("[Errno 28] No space left on
// device: '<path>'"), each artifact dbt left cut short, else the target directory, when the target
// directory's file system has no room left: a finding of the program's own, never dbt's words (a
// warehouse's error may quote them). Unchanged otherwise, or when the text already leads with such
// a line (dbt's log file, named by the in-process run).
py::object after_failed_run(py::object self, ArtifactWrite& guarded, py::object err);

// --- dbt operations and node selection (operations.cpp) ---------------------------------------

DBTRunResult dbt_parse(py::object self);
NodeIds get_node_list(py::object self, OptionalNodeIds node_ids, Depth predecessor_depth,
                      Depth successor_depth);
DBTRunResult dbt_compile(py::object self, OptionalNodeIds node_ids, bool write_json, bool dbt_cache,
                         Depth predecessor_depth, Depth successor_depth, bool update_manifest,
                         bool prevent_recursion, bool defer);
DBTRunResult dbt_docs_generate(py::object self, bool compile);

// --- checks of what the program reads in each artifact (artifact_checks.cpp) ------------------

// Each checks the parts of a whole JSON object of its artifact that the program reads: a wrong one
// is a ValueError whose message starts with `where` (which names the file) and names the key.
void check_manifest(const std::string& where, py::handle document);
void check_catalog(const std::string& where, py::handle document);
void check_run_results(const std::string& where, py::handle document);
// The name of a value's type, as the checks' messages give it.
std::string type_name(py::handle value);

// --- reading and keeping the artifacts (artifacts.cpp) ----------------------------------------

void mount_manifest(py::object self, bool read, bool force_read, bool force_run);
void mount_catalog(py::object self, bool read, bool force_run, bool force_read);
void save_catalog(py::object self);
OptionalMapping get_run_results(py::object self);
void dump_run_results_from_dir(py::object self, typing::PathLike dir_path);

// --- model graph, neighbourhoods and relation names (graph.cpp) -------------------------------

void build_model_graph(py::object self, bool include_sources, bool rebuild);
NodeIds get_ancestors_and_descendants(py::object self, NodeIds node_ids, Depth predecessor_depth,
                                      Depth successor_depth);
OptionalText get_relation_name(py::object self, Text node_id);

// --- compiled and run SQL lookup (sql.cpp) ----------------------------------------------------

std::string bare_name(py::handle node_id);
bool has_sql_to_compile(py::object self, Text node_id);
OptionalText get_compiled_sql_path(py::object self, Text node_id, bool force_read,
                                   ProblemList errors, bool get_run_sql);
OptionalText get_compiled_sql(py::object self, Text node_id, bool force_read, ProblemList errors,
                              bool get_run_sql, bool defer, bool run_if_necessary);

// --- run-SQL generation (sql_generation.cpp) --------------------------------------------------

// What one spawned child of run-SQL generation does: the node's dbt run on the project copy it is
// handed. Picklable, so that a fresh interpreter can take it.
struct RunSqlChild {
    py::object command;
    bool write_json;
    bool dbt_cache;
    void operator()(py::object project) const {
        // Started and waited for by one call of the parent: it ends with the parent.
        child_processes::end_with_parent();
        project.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                        "dbt_cache"_a = dbt_cache, "use_manifest_obj"_a = true);
    }
};

DBTRunResult generate_run_sql_files(py::object self, OptionalNodeIds node_ids, bool write_json,
                                    bool dbt_cache, Depth predecessor_depth, Depth successor_depth,
                                    bool update_manifest, bool prevent_recursion, double time_limit,
                                    double time_increment);

// --- DBTArgs ----------------------------------------------------------------------------------

struct DBTArgs {
    Text profiles_dir, project_dir;
    OptionalText profile, target;
    Mapping vars;
    typing::Named<"int | None"> threads;

    typing::Named<"argparse.Namespace"> to_namespace() const {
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

// --- warehouse connection and database name (connection.cpp) ----------------------------------

void get_dbt_connection(py::object self);
void get_db(py::object self, bool force_read);

// --- cancelling queries when the program stops (cancelling.cpp) -------------------------------

// Makes the cancelling of open warehouse queries the stop-signal watcher's action.
void install_query_cancelling();

// --- temporary profile patches (profile_patches.cpp) ------------------------------------------

Adapter patch_profile_temporarily(DialectTable table);
Adapter set_schema_temporarily(std::string schema_arg_name);

// --- temporary module patching (module_patches.cpp) -------------------------------------------

Adapter patch_module_temporarily(DialectTable dialect_module_dict);

}  // namespace kv::cli::project
