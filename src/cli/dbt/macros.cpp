// Running ad-hoc SQL in the warehouse through a temporary dbt macro: the macro file goes into the
// project's macro directory, dbt run-operation runs it, and the macro file and its result file are
// removed on every exit. Concurrent runs are kept apart by the nanosecond clock in their names. A
// lock beside the macro tells a later run that those of a killed run are left over.
#include "cli/dbt/macros.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "cli/dbt/templates.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/bounded_stop.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"
#include "py/typing.hpp"

namespace kv::cli::dbt::macros {

namespace {

using utils::files::join;

void make_dirs(const std::string& dir) { imports::os().attr("makedirs")(dir, "exist_ok"_a = true); }

// The result path goes between single quotes in the macro: escape it as a Jinja string literal.
std::string jinja_string_content(const std::string& text) {
    return utils::strings::replace_all(utils::strings::replace_all(text, "\\", "\\\\"), "'", "\\'");
}

constexpr const char* kMacroEnding = ".kestrovan.sql";
// The owner's mark of a temporary macro: "." + the macro file's name + this. dbt never reads it:
// it takes no hidden file and none of this ending.
constexpr const char* kOwnerEnding = ".owner";
// What an owner's mark holds at most: the path of the macro's result file.
constexpr std::size_t kMarkBytes = 65536;
// The tag of the temporary file through which the macro is written, which a sweep removes too.
constexpr const char* kWriteTag = "writing";
// Clock values tried for a call before it gives up: a value is taken again only when another
// run holds it.
constexpr int kNameAttempts = 100;

std::string owner_mark_of(const std::string& macro_path) {
    auto slash = macro_path.rfind('/');
    return macro_path.substr(0, slash + 1) + "." + macro_path.substr(slash + 1) + kOwnerEnding;
}

// The clock value in the name of a temporary macro file: <prefix>_<digits>.kestrovan.sql.
std::optional<std::string> moment_of_macro(const std::string& name) {
    if (!name.ends_with(kMacroEnding)) return std::nullopt;
    std::string stem = name.substr(0, name.size() - std::string(kMacroEnding).size());
    auto underscore = stem.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == stem.size())
        return std::nullopt;
    std::string moment = stem.substr(underscore + 1);
    // Written in decimal without leading zeros.
    if (moment.front() == '0' || moment.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return moment;
}

// The (prefix, suffix) of the result files that the program's macro runs write: preview's, and
// describe's and validate's.
constexpr std::array<std::pair<const char*, const char*>, 2> kResultForms = {
    {{"preview", "json"}, {"test", "json"}}};

// The result file of a call with clock value `moment`: <prefix>_<moment>.<suffix> in `save_path`,
// taken under the project's root when relative.
std::string result_path_of(py::handle root, py::handle save_path, const std::string& prefix,
                           const std::string& moment, const std::string& suffix) {
    std::string result_file = prefix + "_" + moment + "." + suffix;
    return utils::files::adjust_path(join(root, py::str(join(save_path, py::str(result_file)))));
}

// A regular file of this user's (never a link) at `path`.
bool own_regular_file(const std::string& path) {
    struct stat seen{};
    return ::lstat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && seen.st_uid == ::geteuid();
}

// The mark that a live run owns its temporary macro and result files: a hidden file beside the
// macro, made before either exists and locked (flock) for the run's life, which names the result
// file. A mark whose lock can be taken is one whose owner is gone (utils::files::LeftoverLock), and
// what it names is left over; a live run's mark is never taken, whatever its process id. A mark
// that cannot be made (a file system without locks) leaves the run unmarked: its files are then
// removed only by the run itself.
class OwnerMark {
  public:
    // Made for the macro at `macro_path` and its result file at `result_path` (empty for none);
    // taken() when another live run holds that name (the clock gave two runs one value), and this
    // run takes another.
    OwnerMark(const std::string& macro_path, const std::string& result_path)
        : path_(owner_mark_of(macro_path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            taken_ = errno == EEXIST;
            return;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            // Held: a later run's sweep took the new mark for a dead one before it was locked,
            // and removes it; this run takes another name. No lock at all: the run goes unmarked.
            taken_ = errno == EWOULDBLOCK;
            if (!taken_) ::unlink(path_.c_str());
            close_fd();
            return;
        }
        struct stat opened{}, named{};
        if (::fstat(fd_, &opened) != 0 || ::stat(path_.c_str(), &named) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            // Removed by such a sweep meanwhile.
            taken_ = true;
            close_fd();
            return;
        }
        if (::write(fd_, result_path.data(), result_path.size()) !=
            static_cast<ssize_t>(result_path.size())) {
            remove();
            return;
        }
        at_forced_end_.emplace([path = path_] { ::unlink(path.c_str()); });
    }
    ~OwnerMark() { remove(); }
    OwnerMark(const OwnerMark&) = delete;
    OwnerMark& operator=(const OwnerMark&) = delete;

    bool taken() const { return taken_; }

  private:
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // After the files it covers are gone: unlinked while still locked.
    void remove() {
        at_forced_end_.reset();
        if (fd_ >= 0) ::unlink(path_.c_str());
        close_fd();
    }

    std::string path_;
    int fd_ = -1;
    bool taken_ = false;
    std::optional<stop_signals::AtForcedEnd> at_forced_end_;
};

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

// dbt 1.5 reads every number of a query result as a decimal, which the result's JSON writer
// writes as a float: an integer column comes out as 1.0, 2.0. dbt 1.6 puts a type of its own for
// whole numbers ahead of the decimal one when it infers the columns' types. While a macro runs in
// this process on a dbt without that type, the guard puts the same type there, so that the result
// file holds what dbt 1.6 to 1.8 write for the same rows; everything else stays dbt's own.
class WholeNumbersKept {
  public:
    explicit WholeNumbersKept(py::object proj) {
        // Before dbt 1.5 the macro runs in a dbt child process, out of reach.
        if (!py::getattr(proj, "dbt1_5", py::bool_(false)).cast<bool>()) return;
        py::object helper;
        try {
            helper = py::module_::import("dbt.clients.agate_helper");
        } catch (py::error_already_set& e) {
            // dbt 1.8 has the type in another package and no such module.
            if (!e.matches(PyExc_ImportError)) throw;
            return;
        }
        if (py::hasattr(helper, "Integer") || !py::hasattr(helper, "build_type_tester") ||
            !py::hasattr(helper, "DEFAULT_TYPE_TESTER"))
            return;
        py::object original = helper.attr("build_type_tester");
        py::object default_tester = helper.attr("DEFAULT_TYPE_TESTER");
        py::object whole = whole_number_type()("null_values"_a = py::make_tuple("null", ""));
        py::object type_tester = py::module_::import("agate").attr("TypeTester");
        py::cpp_function build(
            [original, whole, type_tester](py::args args, py::kwargs kwargs) {
                py::object tester = original(*args, **kwargs);
                py::list types;
                types.append(whole);
                for (auto type : tester.attr("_possible_types")) types.append(type);
                return type_tester("force"_a = tester.attr("_force"),
                                   "limit"_a = tester.attr("_limit"), "types"_a = types);
            },
            py::name("build_type_tester"));
        py::object tester = build(py::tuple());
        helper.attr("build_type_tester") = build;
        helper.attr("DEFAULT_TYPE_TESTER") = tester;
        helper_ = helper;
        original_ = original;
        default_tester_ = default_tester;
    }
    ~WholeNumbersKept() {
        if (!helper_) return;
        // Plain module attributes: setting them runs no Python code; an error is cleared, never
        // raised from a destructor.
        if (PyObject_SetAttrString(helper_.ptr(), "build_type_tester", original_.ptr()) != 0)
            PyErr_Clear();
        if (PyObject_SetAttrString(helper_.ptr(), "DEFAULT_TYPE_TESTER", default_tester_.ptr()) !=
            0)
            PyErr_Clear();
    }
    WholeNumbersKept(const WholeNumbersKept&) = delete;
    WholeNumbersKept& operator=(const WholeNumbersKept&) = delete;

  private:
    // agate's data type of dbt 1.6: a Python int (never a bool) or no value stays as it is, in the
    // table and in its JSON; anything else is for the types after it.
    static py::object whole_number_type() {
        py::object data_types = py::module_::import("agate.data_types");
        py::dict members;
        members["__module__"] = "kestrovan.cli.dbt.macros";
        py::object cls = imports::builtins().attr("type")(
            "Integer", py::make_tuple(data_types.attr("DataType")), members);
        cls.attr("cast") = py::cpp_function(
            [](py::object, py::object d) -> py::object {
                if (d.is_none() || Py_IS_TYPE(d.ptr(), &PyLong_Type)) return d;
                err::raise(py::module_::import("agate.exceptions").attr("CastError"),
                           "Can not parse value \"" + str_of(d) + "\" as Integer.");
            },
            py::name("cast"), py::is_method(cls));
        cls.attr("jsonify") = py::cpp_function([](py::object, py::object d) { return d; },
                                               py::name("jsonify"), py::is_method(cls));
        return cls;
    }

    py::object helper_;
    py::object original_;
    py::object default_tester_;
};

// Before dbt 1.5 the macro runs in a dbt child process, whose result writer reads every number of
// a query result as a decimal and writes it as a float: an integer column comes out as 1.0, 2.0,
// and an integer beyond 2**53 loses its last digits. The decimal that an integer became is exact,
// and only such a decimal has no digits after its point (one made of a float always has some:
// "3.0", "1E+16"). In place of the template's writer the macro then writes the columns whose values
// are all such decimals as integers and every other value as dbt's writer does, in one JSON text
// that dbt's writer carries as the name of the first row's only column (dbt writes files no other
// way). The program writes the rows out of it as dbt 1.6 to 1.8 write the same rows. A DECIMAL
// column of scale 0 cannot be told from integers there: it comes out as integers.
constexpr const char* kRowsHandedOver =
    "{%- set kv_whole = [] -%}"
    "{%- for kv_column in results.columns -%}"
    "{%- set kv_seen = namespace(whole=true) -%}"
    "{%- for kv_value in kv_column.values() -%}"
    "{%- if kv_value is not none and (kv_value.as_tuple is not defined"
    " or kv_value.as_tuple().exponent != 0) -%}"
    "{%- set kv_seen.whole = false -%}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- do kv_whole.append(kv_seen.whole) -%}"
    "{%- endfor -%}"
    "{%- set kv_rows = [] -%}"
    "{%- for kv_row in results.rows -%}"
    "{%- set kv_values = [] -%}"
    "{%- for kv_value in kv_row -%}"
    "{%- if kv_value is none -%}"
    "{%- do kv_values.append(none) -%}"
    "{%- elif kv_whole[loop.index0] -%}"
    "{%- do kv_values.append(kv_value | int) -%}"
    "{%- else -%}"
    "{%- do kv_values.append(results.column_types[loop.index0].jsonify(kv_value)) -%}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- do kv_rows.append(kv_values) -%}"
    "{%- endfor -%}"
    "{%- set kv_text = tojson({'columns': results.column_names, 'rows': kv_rows}) -%}"
    "{%- do results.select([results.column_names[0]]).limit(1).rename([kv_text])"
    ".to_json('<save_path>') -%}";

// The result file of kRowsHandedOver as dbt 1.6 to 1.8 write the same rows (json.dump of one
// mapping per row, non-ASCII text as it is). A file of another form (no rows: "[]") is returned
// as it is.
py::object rows_written_as_dbt_writes(py::object text) {
    py::object json = imports::json();
    py::object outer;
    try {
        outer = json.attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return text;
    }
    if (!py::isinstance<py::list>(outer) || py::len(outer) != 1) return text;
    py::object first = outer[py::int_(0)];
    if (!py::isinstance<py::dict>(first) || py::len(first) != 1) return text;
    py::object handed;
    try {
        handed = json.attr("loads")(*first.begin());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return text;
    }
    if (!py::isinstance<py::dict>(handed) || !handed.contains("columns") ||
        !handed.contains("rows"))
        return text;
    py::object columns = handed["columns"];
    py::list rows;
    for (auto row : handed["rows"])
        rows.append(
            imports::builtins().attr("dict")(imports::builtins().attr("zip")(columns, row)));
    return json.attr("dumps")(rows, "ensure_ascii"_a = false);
}

// The result files that a dead run with clock value `moment` may have left, as the program's own
// macro runs name them: in the folder of the project's manifest (preview) or in its target folder
// (describe, validate), <prefix>_<moment>.<suffix> of kResultForms. No other file is a result.
std::vector<std::string> results_of(py::object proj, const std::string& moment) {
    py::object root = py::getattr(proj, "dbt_root_path", py::none());
    std::vector<py::object> folders;
    py::object manifest = py::getattr(proj, "manifest_path", py::none());
    if (utils::strings::has_text(manifest))
        folders.push_back(imports::os_path().attr("dirname")(manifest));
    py::object target = py::getattr(proj, "target_path", py::none());
    if (utils::strings::has_text(target)) folders.push_back(target);
    std::vector<std::string> results;
    for (const auto& folder : folders)
        for (const auto& [prefix, suffix] : kResultForms)
            results.push_back(result_path_of(root, folder, prefix, moment, suffix));
    return results;
}

// Removes the temporary copies through which a run that was killed meanwhile wrote the macro at
// `macro_path`: "." + its name + "." + kWriteTag + six letters or digits, beside it.
void remove_half_written(const std::string& macro_path) {
    namespace fs = std::filesystem;
    fs::path macro(macro_path);
    std::string stem = "." + macro.filename().string() + "." + kWriteTag;
    std::error_code ec;
    for (fs::directory_iterator it(macro.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() != stem.size() + 6 || !name.starts_with(stem)) continue;
        bool random_tail = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()),
                                       name.end(), [](unsigned char c) { return std::isalnum(c); });
        if (random_tail && own_regular_file(it->path().string())) ::unlink(it->path().c_str());
    }
}

// Removes what the run that marked `mark` left (its macro, the macro's half-written copy, the one
// of `results` that the mark names, then the mark), when that run is gone: the mark's lock is free.
void remove_if_owner_gone(const std::string& mark, const std::string& macro_path,
                          const std::vector<std::string>& results) {
    utils::files::LeftoverLock leftover(mark, false);
    if (!leftover.owner_gone()) return;
    std::string result_path;
    char buffer[4096];
    ssize_t got;
    while (result_path.size() < kMarkBytes &&
           (got = ::read(leftover.fd(), buffer, sizeof buffer)) > 0)
        result_path.append(buffer, static_cast<std::size_t>(got));
    if (own_regular_file(macro_path)) ::unlink(macro_path.c_str());
    remove_half_written(macro_path);
    // The mark only chooses among the result files its run could have written: what it holds
    // never adds a file to remove.
    if (std::find(results.begin(), results.end(), result_path) != results.end() &&
        own_regular_file(result_path))
        ::unlink(result_path.c_str());
    ::unlink(mark.c_str());
}

}  // namespace

void remove_leftover_macros(py::object proj) {
    py::object root = py::getattr(proj, "dbt_root_path", py::none());
    py::object macros = py::getattr(proj, "macro_path", py::none());
    if (!utils::strings::has_text(root) || !utils::strings::has_text(macros)) return;
    std::string folder = utils::files::adjust_path(join(root, macros));
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string ending = kOwnerEnding;
        if (name.size() <= ending.size() + 1 || name.front() != '.' || !name.ends_with(ending))
            continue;
        std::string macro_file = name.substr(1, name.size() - 1 - ending.size());
        std::optional<std::string> moment = moment_of_macro(macro_file);
        if (moment)
            remove_if_owner_gone(it->path().string(), folder + "/" + macro_file,
                                 results_of(proj, *moment));
    }
}

std::string jinja_raw(const std::string& sql) {
    // "endraw" inside the SQL would end the raw block early: split it across two blocks. A
    // carriage return would reach the query as a line feed (dbt reads the macro file, and Jinja
    // its text, taking every line break for one): it goes in as an expression that renders it.
    std::string text = utils::strings::replace_all(sql, "endraw", "end{% endraw %}{% raw %}raw");
    text = utils::strings::replace_all(text, "\r", "{% endraw %}{{ '\\r' }}{% raw %}");
    return "{% raw %}" + text + "{% endraw %}";
}

py::object answered_output(const MacroRun& run) {
    auto blank = [](py::handle text) { return utils::strings::strip(str_of(text)).empty(); };
    if (!run.result.is_none() || !blank(run.output) || blank(run.error)) return run.output;
    return run.error;
}

MacroRun run_macro(py::object proj, const std::string& macro_name_prefix,
                   const std::string& macro_file_prefix, const std::string& macro_template,
                   const std::string& macro_contents, py::object save_path,
                   py::object save_file_prefix, py::object save_file_suffix, bool write_json,
                   bool dbt_cache) {
    py::object root = proj.attr("dbt_root_path");
    bool wants_result = utils::strings::has_text(save_path) &&
                        utils::strings::has_text(save_file_prefix) &&
                        utils::strings::has_text(save_file_suffix);
    // A project on a read-only file system (a read-only mount, a store of built packages) cannot
    // take the macro: said naming its folder, before anything is made there.
    std::string macro_folder = utils::files::adjust_path(join(root, proj.attr("macro_path")));
    // Nor does a macro folder outside the project (a shared one, or one reached through a link):
    // what is written there is others'.
    std::string real_root = str_of(imports::os_path().attr("realpath")(root));
    if (!utils::files::lies_within(py::str(macro_folder), real_root))
        err::value_error(utils::files::shown_path(py::str(macro_folder)) +
                         " cannot hold a temporary macro: it lies outside the project " +
                         utils::files::shown_path(root));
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

void register_macros(py::module_& m) {
    using OptionalText = typing::Named<"str | None">;
    m.def(
        "generate_and_execute_macro",
        [](typing::Named<"kestrovan.cli.project.DBTProject"> proj, std::string macro_name_prefix,
           std::string macro_file_prefix, std::string macro_template, std::string macro_contents,
           OptionalText save_path, OptionalText save_file_prefix, OptionalText save_file_suffix,
           bool write_json, OptionalText macro_args,
           bool dbt_cache) -> typing::Named<"tuple[str, str | None]"> {
            (void)macro_args;  // macros take no parameters; nothing is passed to dbt's --args
            MacroRun run = run_macro(proj, macro_name_prefix, macro_file_prefix, macro_template,
                                     macro_contents, save_path, save_file_prefix, save_file_suffix,
                                     write_json, dbt_cache);
            return py::make_tuple(run.output, run.result);
        },
        "proj"_a, "macro_name_prefix"_a, "macro_file_prefix"_a, "macro_template"_a,
        "macro_contents"_a, "save_path"_a = py::none(), "save_file_prefix"_a = py::none(),
        "save_file_suffix"_a = py::none(), "write_json"_a = false, "macro_args"_a = py::none(),
        "dbt_cache"_a = false);
    m.def("jinja_raw", &jinja_raw, "sql"_a);
}

}  // namespace kv::cli::dbt::macros
