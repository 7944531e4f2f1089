// dbt's command line and its two runners, in-process and as a child process, with what guards every
// run: the files dbt is about to use checked first, the artifacts it rewrites locked and kept.
#include <errno.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/dbt/commands.hpp"
#include "cli/dbt/errors.hpp"
#include "cli/dbt/macros.hpp"
#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/scopes.hpp"
#include "py/signals.hpp"

namespace kv::cli::project {

namespace {

// dbt takes one target folder, and the program locks that folder and keeps its artifacts: a
// --target-path among the caller's words that names another folder than the project's would have
// dbt write where nothing guards it, and silently lose to the program's own, which comes later.
void refuse_another_target(py::object self, py::handle words, py::handle target) {
    py::object os_path = imports::os_path();
    std::string ours = str_of(os_path.attr("realpath")(target));
    for (const std::string& given : dbt::commands::target_paths_in(words)) {
        // dbt takes a relative target path from the project's root.
        py::object theirs = os_path.attr("join")(self.attr("dbt_root_path"), given);
        if (str_of(os_path.attr("realpath")(theirs)) == ours) continue;
        err::exception("--target-path " + str_of(py::repr(py::str(given))) +
                       " among dbt's arguments names another folder than the project's target "
                       "folder " +
                       str_of(py::repr(target)) + ": give the target folder once, as --target-dir");
    }
}

}  // namespace

std::optional<dbt::commands::SubCommand> sub_command_in(py::object self, py::handle args) {
    using dbt::commands::Grammar;
    Grammar grammar = Grammar::click;
    if (!self.attr("dbt1_5").cast<bool>())
        grammar = py::object(self.attr("version_tuple")) < py::object(py::make_tuple(1, 4))
                      ? Grammar::argparse_1_3
                      : Grammar::argparse_1_4;
    return dbt::commands::sub_command_of(args, grammar);
}

Command generate_run_dbt_command(py::object self, Command command, OptionalCommand cli_args,
                                 bool write_json, bool dbt_cache, bool defer) {
    bool dbt1_5 = self.attr("dbt1_5").cast<bool>();
    py::list words;
    for (auto word : command) words.append(word);
    if (!cli_args.is_none())
        for (auto word : cli_args) words.append(word);
    auto found = sub_command_in(self, words);
    if (!found) err::exception("No dbt sub-command in: " + str_of(py::repr(command)));
    const std::string& sub_command = found->word;

    // A setting of the runner's own gives way to the caller's word on it: dbt refuses a flag given
    // both before its sub-command and after it.
    py::list args;
    auto add_flag = [&](std::string_view name, const char* flag) {
        if (!dbt::commands::sets_flag(words, name)) args.append(flag);
    };
    if (!write_json) add_flag("write-json", "--no-write-json");
    add_flag("use-colors", "--no-use-colors");
    if (!dbt1_5) add_flag("anonymous-usage-stats", "--no-anonymous-usage-stats");
    // dbt-duckdb 1.8 builds a catalog only once its environment is open, which filling the cache
    // does ("environment requested before creation!" otherwise). A sub-command that is not known
    // may be that one.
    bool catalog_on_duckdb =
        dbt1_5 && is_duckdb(self) &&
        (!found->known || (sub_command == "docs" && found->next_word == "generate"));
    if (!dbt_cache && !catalog_on_duckdb) {
        if (dbt1_5)
            add_flag("populate-cache", "--no-populate-cache");
        else
            add_flag("cache-selected-only", "--cache-selected-only");
    }
    for (auto word : words) args.append(word);

    if (defer && dbt::commands::is_defer_eligible(sub_command)) {
        py::object state = py::getattr(self, "deferral_target_path", py::none());
        if (!utils::strings::has_text(state)) err::exception("No deferral target path specified");
        args.append("--defer");
        args.append("--state");
        args.append(state);
    }
    // A sub-command that is not known gets no --target-path, which it might refuse: dbt finds the
    // target folder in DBT_TARGET_PATH all the same. Another folder among the words is refused as
    // for any sub-command that writes there.
    py::object target = py::getattr(self, "target_path", py::none());
    bool takes_target =
        found->known && dbt::commands::is_target_eligible(sub_command, found->next_word, dbt1_5);
    if (utils::strings::has_text(target) && (takes_target || !found->known))
        refuse_another_target(self, words, target);
    if (takes_target && utils::strings::has_text(target)) {
        args.append("--target-path");
        args.append(target);
    }
    return args;
}

namespace {

// "[Errno 28] No space left on device: '<path>'", as Python words the error of `code`.
std::string no_room_in(int code, py::handle path) {
    return str_of(py::str(utils::files::no_room_error(code, path)));
}

// What the file system of the target folder must still have room for after a failed run for the
// run not to count as one that found none: a little more than the smallest artifact dbt writes.
constexpr std::size_t kRoomAfterRun = std::size_t{64} << 10;

// While an in-process dbt run is under way, a record that a log file cannot take for want of room
// is noted as the error naming the file, in place of the "--- Logging error ---" trace that
// Python's logging writes to standard error for each such record (dbt's file log on a full disk),
// which would bury what went wrong. Any other logging error is reported as before.
class FullLogFiles {
  public:
    FullLogFiles()
        : handler_(imports::logging().attr("Handler")), original_(handler_.attr("handleError")) {
        handler_.attr("handleError") = py::cpp_function(
            [noted = noted_, original = original_](py::object handler, py::object record) mutable {
                py::object error = imports::sys().attr("exc_info")()[py::int_(1)];
                if (utils::files::is_full_disk(error) && py::hasattr(handler, "baseFilename")) {
                    py::str line(utils::files::no_room_error(error.attr("errno").cast<int>(),
                                                             handler.attr("baseFilename")));
                    if (!noted.contains(line)) noted.append(line);
                    return;
                }
                original(handler, record);
            },
            py::is_method(handler_));
    }
    ~FullLogFiles() { handler_.attr("handleError") = original_; }
    FullLogFiles(const FullLogFiles&) = delete;
    FullLogFiles& operator=(const FullLogFiles&) = delete;

    // The error text led by a line for each log file that found no room.
    py::object lead(py::object error_text) const {
        std::string lines;
        for (auto line : noted_) lines += str_of(line) + "\n";
        return lines.empty() ? error_text : py::str(lines + str_of(error_text));
    }

  private:
    py::object handler_;
    py::object original_;
    py::list noted_;
};

}  // namespace

typing::Named<"tuple[str, str, bool, typing.Any]"> dbt_runner(py::object self, Command command,
                                                              bool use_manifest_obj) {
    utils::files::CdGuard cd(self.attr("dbt_root_path"));
    py::object runner_cls;
    try {
        runner_cls = imports::dbt_cli_main().attr("dbtRunner");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        if (auto why = in_process_release_mismatch(self)) err::exception(*why);
        throw;
    }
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
    FullLogFiles full_logs;
    {
        scopes::StdStreamsGuard streams(out, err);
        scopes::EnvVarsGuard env({{"DBT_PROFILES_DIR", str_of(self.attr("dbt_profiles_dir"))},
                                  {"DBT_TARGET_PATH", str_of(self.attr("target_path"))}});
        scopes::ArgvGuard command_line(argv);
        try {
            // dbt ends its run cleanly (queries cancelled, worker threads ended) on an interrupt
            // only; a stop of any kind reaches it as one.
            stop_signals::StopsAsInterrupts as_interrupts;
            result = runner.attr("invoke")(command, "send_anonymous_usage_stats"_a = false);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) stop_signals::raise_if_pending();
            throw;
        }
        command_line.restore();
        env.restore();
        streams.restore();
    }
    // dbt's runner catches everything, an interrupt included, and hands it back in its result.
    // A request to stop goes on as it came; any other error is dbt's failure, and its message
    // joins the run's error text unless dbt's own output already tells it (dbt logs most errors;
    // those it meets before its logging starts, such as a bad option, it only hands back).
    py::object output_text = out.attr("getvalue")();
    py::object error_text = full_logs.lead(err.attr("getvalue")());
    py::object exception = py::getattr(result, "exception", py::none());
    if (!exception.is_none()) {
        if (stop_signals::is_stop_request(exception)) {
            // The interrupt that stood in for SIGTERM leaves as the signal's own exception.
            if (PyErr_GivenExceptionMatches(exception.ptr(), PyExc_KeyboardInterrupt))
                stop_signals::raise_if_pending();
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
            throw py::error_already_set();
        }
        std::string message = err::message_of(exception);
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

namespace {

// What a dbt child process that failed without any output is reported as, by its exit status
// (negative: the signal that ended it, as subprocess gives it).
std::string silent_failure(int status) {
    if (status < 0) {
        const char* name = ::sigabbrev_np(-status);
        return "dbt was ended by signal " + std::to_string(-status) +
               (name != nullptr ? " (SIG" + std::string(name) + ")" : "") + " without any output";
    }
    return "dbt exited with status " + std::to_string(status) + " without any output";
}

}  // namespace

py::object after_failed_run(py::object self, ArtifactWrite& guarded, py::object err) {
    // Looked at before the artifacts are settled, with the disk as dbt left it.
    std::optional<int> no_room =
        utils::files::no_room_for(str_of(self.attr("target_path")), kRoomAfterRun);
    std::vector<std::string> cut;
    if (guarded.kept) cut = guarded.kept->after_failed_run();
    std::string text = str_of(err);
    if (!no_room) return err;
    for (int code : {ENOSPC, EDQUOT})
        if (text.starts_with("[Errno " + std::to_string(code) + "] " + std::strerror(code)))
            return err;
    std::string lines;
    for (const std::string& path : cut) lines += no_room_in(*no_room, py::str(path)) + "\n";
    if (lines.empty()) lines = no_room_in(*no_room, self.attr("target_path")) + "\n";
    return py::str(lines + text);
}

ArtifactWrite::ArtifactWrite(py::object self, bool writes) {
    if (auto dir = artifact_writer_dir(self, writes)) {
        lock.emplace(*dir, true);
        // Unlocked (a directory nobody may write to), a run keeps nothing aside: another run
        // could take the names.
        if (lock->held()) kept.emplace(*dir);
    }
}

bool run_writes_artifacts(py::object self, py::handle args, bool write_json) {
    if (write_json) return true;
    for (auto word : args)
        if (str_of(word) == "--write-json") return true;
    auto command = sub_command_in(self, args);
    return command && dbt::commands::writes_artifacts(*command);
}

std::optional<py::tuple> refused_run(py::object self, py::handle args,
                                     std::optional<ArtifactWrite>& guarded, bool writes) {
    bool own_profiles = false;
    for (auto word : args)
        own_profiles = own_profiles || str_of(word).starts_with("--profiles-dir");
    try {
        check_files_for_dbt(self, args);
        if (!own_profiles) check_profiles_file(self);
        guarded.emplace(self, writes);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return run_result(py::str(""), py::str(err::message_of(e)), false);
    }
    return std::nullopt;
}

DBTRunResult dbt_cli(py::object self, Command command) {
    py::dict env(imports::os().attr("environ"));
    env["DBT_PROFILES_DIR"] = py::str(self.attr("dbt_profiles_dir"));
    env["DBT_TARGET_PATH"] = py::str(self.attr("target_path"));
    DbtProgram program = dbt_program();
    py::list argv;
    argv.append(program.path);
    for (auto word : command) argv.append(word);
    py::object done = utils::functions::child_runner()(
        argv, "cwd"_a = self.attr("dbt_root_path"), "env"_a = env, "capture_output"_a = true,
        "text"_a = true, "encoding"_a = "utf-8", "errors"_a = "replace");
    py::object out = done.attr("stdout");
    py::object err = done.attr("stderr");
    // A non-zero exit status is a failed run too, even without a failure marker in the output.
    stop_signals::raise_if_pending();
    int status = done.attr("returncode").cast<int>();
    bool success = !dbt::errors::has_dbt_error(str_of(out)) && str_of(err).empty() && status == 0;
    // A dbt that failed without a word (it could not even start its log) is named all the same;
    // a blank line or two is no word either.
    auto blank = [](const py::object& text) {
        return text.attr("isspace")().cast<bool>() || py::len(text) == 0;
    };
    if (status != 0 && blank(out) && blank(err)) err = py::str(silent_failure(status));
    // A dbt of another release than the one asked for refuses the options given to it: the answer
    // says so first, above dbt's own words.
    if (status != 0)
        if (auto why = child_release_mismatch(self, program, env))
            err = py::str(*why + "\n" + str_of(err));
    return run_result(out, err, success);
}

DBTRunResult run_dbt_command(py::object self, Command command, OptionalCommand cli_args,
                             bool write_json, bool dbt_cache, bool use_manifest_obj, bool defer,
                             bool force_terminal) {
    py::object args =
        self.attr("generate_run_dbt_command")(command, cli_args, write_json, dbt_cache, defer);
    // dbt would load the temporary macros that killed runs left.
    dbt::macros::remove_leftover_macros(self);
    std::optional<ArtifactWrite> guarded;
    if (auto refused =
            refused_run(self, args, guarded, run_writes_artifacts(self, args, write_json)))
        return *refused;
    py::object out, err;
    bool success = false;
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
    if (!success) err = after_failed_run(self, *guarded, err);
    return run_result(out, err, success);
}

}  // namespace kv::cli::project
