// Running ad-hoc SQL in the warehouse through a temporary dbt macro: the macro file goes into the
// project's macro directory, dbt run-operation runs it, and the macro file and its result file are
// removed on every exit. Concurrent runs are kept apart by the nanosecond clock in their names.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/dbt/macros/internal.hpp"
#include "cli/dbt/templates.hpp"
#include "cli/project.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"

namespace kv::cli::dbt::macros {

namespace {

using utils::files::join;

void make_dirs(const std::string& dir) { imports::os().attr("makedirs")(dir, "exist_ok"_a = true); }

// The result path goes between single quotes in the macro: escape it as a Jinja string literal.
std::string jinja_string_content(const std::string& text) {
    return utils::strings::replace_all(utils::strings::replace_all(text, "\\", "\\\\"), "'", "\\'");
}

// Clock values tried for a call before it gives up: a value is taken again only when another
// run holds it.
constexpr int kNameAttempts = 100;

// Removes the temporary files on every exit, a forced end of a stopped process included.
class TemporaryFiles {
  public:
    explicit TemporaryFiles(std::vector<std::string> paths)
        : paths_(std::move(paths)), at_forced_end_([paths = paths_] {
              for (const auto& path : paths) ::unlink(path.c_str());
          }) {}
    ~TemporaryFiles() {
        // A stop signal arriving now would leave a file behind: it waits until they are gone.
        stop_signals::Deferral finish_first;
        for (const auto& path : paths_) {
            try {
                utils::files::remove_if_exists(path);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable("removing a temporary macro file");
            }
        }
    }
    TemporaryFiles(const TemporaryFiles&) = delete;
    TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  private:
    std::vector<std::string> paths_;
    stop_signals::AtForcedEnd at_forced_end_;
};

// The template's own markers filled in one pass over the template alone: what goes in (the
// user's SQL above all, but also a path) is never searched for markers, so a "<macro_name>"
// written inside a query stays as the user wrote it. Markers without a value stay as they are.
std::string fill_markers(const std::string& tmpl,
                         const std::vector<std::pair<std::string, std::string>>& markers) {
    std::string out;
    std::size_t at = 0;
    while (at < tmpl.size()) {
        const std::pair<std::string, std::string>* found = nullptr;
        std::size_t next = std::string::npos;
        for (const auto& marker : markers) {
            std::size_t pos = tmpl.find(marker.first, at);
            if (pos < next) {
                next = pos;
                found = &marker;
            }
        }
        if (found == nullptr) break;
        out.append(tmpl, at, next - at);
        out += found->second;
        at = next + found->first.size();
    }
    out.append(tmpl, at, std::string::npos);
    return out;
}

constexpr int kAttempts = 3;

// DuckDB lets one process at a time open a database file, and a dbt run holds it to its end:
// several calls of this program on one project (an editor fires them together) meet there. A
// run that found the file locked is tried again, after growing pauses, for a few seconds before
// its failure stands. Calls that started together would keep meeting if they paused alike, so
// each pause is drawn at random up to its bound.
constexpr std::chrono::seconds kDatabaseLockWait{8};
constexpr double kFirstPause = 0.1;
constexpr double kLongestPause = 0.8;

double random_pause(double bound) {
    static std::minstd_rand draw(std::random_device{}());
    return std::uniform_real_distribution<double>(bound / 4, bound)(draw);
}

bool found_the_database_locked(py::tuple run) {
    if (run[2].cast<bool>()) return false;
    const std::string marker = "Could not set lock on file";
    return py::str(run[0]).cast<std::string>().find(marker) != std::string::npos ||
           py::str(run[1]).cast<std::string>().find(marker) != std::string::npos;
}

// dbt failed reading a temporary macro file of another run that was removed meanwhile.
bool lost_a_neighbours_macro(py::tuple run, const std::string& own_macro_file) {
    if (run[2].cast<bool>()) return false;
    std::string text = py::str(run[0]).cast<std::string>() + py::str(run[1]).cast<std::string>();
    const std::string marker = "No such file or directory: ";
    auto missing = text.find(marker);
    if (missing == std::string::npos) return false;
    auto end = text.find(".kestrovan.sql", missing);
    if (end == std::string::npos) return false;
    std::string path = text.substr(missing + marker.size(), end - missing - marker.size());
    std::string own_stem = own_macro_file.substr(0, own_macro_file.find(".kestrovan.sql"));
    return path.find('\n') == std::string::npos && path.find(own_stem) == std::string::npos;
}

}  // namespace

bool inside_project(const std::string& folder, py::handle root) {
    return utils::files::lies_within(py::str(folder), utils::files::real_path(root));
}

std::string result_path_of(py::handle root, py::handle save_path, const std::string& prefix,
                           const std::string& moment, const std::string& suffix) {
    std::string result_file = prefix + "_" + moment + "." + suffix;
    return utils::files::adjust_path(join(root, py::str(join(save_path, py::str(result_file)))));
}

std::string jinja_raw(const std::string& sql) {
    // "endraw" inside the SQL would end the raw block early: split it across two blocks. A
    // carriage return would reach the query as a line feed (dbt reads the macro file, and Jinja
    // its text, taking every line break for one): it goes in as an expression that renders it.
    std::string text = utils::strings::replace_all(sql, "endraw", "end{% endraw %}{% raw %}raw");
    text = utils::strings::replace_all(text, "\r", "{% endraw %}{{ '\\r' }}{% raw %}");
    return "{% raw %}" + text + "{% endraw %}";
}

void raise_if_refused_for_release(py::object proj, const MacroRun& run) {
    if (run.success || run.error.is_none()) return;
    std::string error_text = str_of(run.error);
    if (project::refused_for_release(proj, error_text))
        err::exception(utils::strings::strip(error_text));
}

py::object answered_output(const MacroRun& run) {
    auto blank = [](py::handle text) { return utils::strings::strip(str_of(text)).empty(); };
    if (!run.result.is_none() || !blank(run.output) || blank(run.error)) return run.output;
    return run.error;
}

namespace {

// dbt reads no macro folder of a project whose dbt_project.yml lists none ("macro-paths: []"):
// a temporary macro would not be found, wherever it went.
bool lists_no_macro_folder(py::handle proj) {
    py::object yml = py::getattr(proj, "dbt_project_yml", py::none());
    if (!imports::is_mapping(yml) || !yml.contains("macro-paths")) return false;
    py::object listed = yml[py::str("macro-paths")];
    return py::isinstance<py::list>(listed) && py::len(listed) == 0;
}

// The project's dbt_project.yml, as messages name it.
std::string project_yml_of(py::handle root) {
    return utils::files::shown_path(py::str(join(root, py::str("dbt_project.yml"))));
}

}  // namespace

MacroRun run_macro(py::object proj, const std::string& macro_name_prefix,
                   const std::string& macro_file_prefix, const std::string& macro_template,
                   const std::string& macro_contents, py::object save_path,
                   py::object save_file_prefix, py::object save_file_suffix, bool write_json,
                   bool dbt_cache) {
    py::object root = proj.attr("dbt_root_path");
    bool wants_result = utils::strings::has_text(save_path) &&
                        utils::strings::has_text(save_file_prefix) &&
                        utils::strings::has_text(save_file_suffix);
    std::string macro_folder = utils::files::adjust_path(join(root, proj.attr("macro_path")));
    // Each refusal says what to do: give the program a macro folder of the project's own.
    const char* remedy = "add a macro folder inside the project to macro-paths";
    if (lists_no_macro_folder(proj))
        err::value_error(project_yml_of(root) +
                         " lists no macro folder (macro-paths is empty), where dbt would find a "
                         "temporary macro: " +
                         remedy);
    // A macro folder outside the project (a shared one, or one reached through a link) is
    // others': nothing is written there.
    if (!inside_project(macro_folder, root))
        err::value_error(utils::files::shown_path(py::str(macro_folder)) +
                         " cannot hold a temporary macro: it lies outside the project " +
                         utils::files::shown_path(root) + "; " + remedy + " in " +
                         project_yml_of(root));
    // A project on a read-only file system (a read-only mount, a store of built packages) cannot
    // take the macro: said naming its folder, before anything is made there.
    if (auto why = utils::files::unusable_folder(macro_folder))
        err::raise(PyExc_OSError, utils::files::shown_path(py::str(macro_folder)) +
                                      " cannot hold a temporary macro: " + *why);
    std::string macro_name, macro_file, macro_path, result_path;
    // Marked before anything is written; a clock value that another live run holds is taken
    // again.
    std::optional<OwnerMark> mark;
    for (int attempt = 1;; ++attempt) {
        std::string moment = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
        macro_name = macro_name_prefix + "_" + moment;
        macro_file = macro_file_prefix + "_" + moment + kMacroEnding;
        macro_path = utils::files::adjust_path(
            join(root,
                 py::str(py::str(proj.attr("macro_path")).cast<std::string>() + "/" + macro_file)));
        make_dirs(py::str(imports::os_path().attr("dirname")(macro_path)));
        if (wants_result) {
            result_path = result_path_of(root, save_path, str_of(save_file_prefix), moment,
                                         str_of(save_file_suffix));
            make_dirs(py::str(imports::os_path().attr("dirname")(result_path)));
        }
        mark.emplace(macro_path, result_path);
        if (!mark->taken()) break;
        if (attempt == kNameAttempts)
            err::exception(
                "No free name for a temporary macro in " +
                py::str(imports::os_path().attr("dirname")(macro_path)).cast<std::string>());
    }

    // A project on dbt before 1.5 runs the macro in a dbt child process, where the macro writes
    // the rows itself; a project that does not say which dbt it runs on is left to dbt's writer.
    bool hands_rows_over = wants_result &&
                           !py::getattr(proj, "dbt1_5", py::bool_(true)).cast<bool>() &&
                           macro_template.find(templates::RESULT_WRITER) != std::string::npos;
    std::string filled_template =
        hands_rows_over
            ? utils::strings::replace_all(macro_template, templates::RESULT_WRITER, kRowsHandedOver)
            : macro_template;
    std::vector<std::pair<std::string, std::string>> markers = {
        {"<macro_contents>", macro_contents}, {"<macro_name>", macro_name}};
    if (wants_result)
        markers.emplace_back("<save_path>",
                             jinja_string_content(utils::files::escape_path_for_os(result_path)));
    std::string text = fill_markers(filled_template, markers);

    std::vector<std::string> temporary = {macro_path};
    if (wants_result) temporary.push_back(result_path);
    TemporaryFiles cleanup(temporary);
    try {
        utils::files::write_text_atomic(macro_path, text, kWriteTag);
    } catch (py::error_already_set& e) {
        // The macro is the program's own and gone by now: the error names the folder the user
        // knows.
        if (!e.matches(PyExc_OSError) || e.value().attr("errno").is_none()) throw;
        errno = e.value().attr("errno").cast<int>();
        err::os_error(macro_folder);
    }

    py::list command;
    command.append("run-operation");
    command.append(macro_name);
    // Workers of one request share the macro directory: dbt reads every file there, and another
    // worker may remove its temporary macro between dbt's listing and its read. Such a run failed
    // for no reason of its own, so it is tried again (a few times at most).
    py::tuple run;
    // The wait is counted from the first run that found the database locked: a run itself may
    // take longer than the whole wait on a busy machine.
    std::optional<std::chrono::steady_clock::time_point> give_up_waiting;
    double pause = kFirstPause;
    WholeNumbersKept whole_numbers(proj);
    for (int attempt = 1;; ++attempt) {
        run = proj.attr("run_dbt_command")(command, "write_json"_a = write_json,
                                           "dbt_cache"_a = dbt_cache);
        if (lost_a_neighbours_macro(run, macro_file) && attempt < kAttempts) continue;
        if (!found_the_database_locked(run)) break;
        auto now = std::chrono::steady_clock::now();
        if (!give_up_waiting)
            give_up_waiting = now + kDatabaseLockWait;
        else if (now >= *give_up_waiting)
            break;
        // Through Python, so that an interrupt ends the wait at once.
        imports::time().attr("sleep")(random_pause(pause));
        pause = std::min(pause * 2, kLongestPause);
    }
    py::object result = py::none();
    if (wants_result && imports::os_path().attr("exists")(result_path).cast<bool>())
        result =
            utils::files::read_file(py::str(result_path), false, utils::files::kMaxArtifactBytes);
    if (hands_rows_over && !result.is_none()) result = rows_written_as_dbt_writes(result);
    return {run[0], result, run[2].cast<bool>(), run[1]};
}

}  // namespace kv::cli::dbt::macros
