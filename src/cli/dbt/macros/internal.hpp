// What the source files of kestrovan.cli.dbt.macros share: the names of a run's temporary files,
// the owner's mark the runner makes and the sweep reads, and the result rows written as dbt 1.6 to
// 1.8 write them. Not for callers outside the module: they include cli/dbt/macros.hpp.
#pragma once

#include <optional>
#include <string>

#include "cli/dbt/macros.hpp"
#include "py/bounded_stop.hpp"
#include "py/common.hpp"

namespace kv::cli::dbt::macros {

inline constexpr const char* kMacroEnding = ".kestrovan.sql";
// The tag of the temporary file through which the macro is written, which a sweep removes too.
inline constexpr const char* kWriteTag = "writing";

// --- the runner (runner.cpp) ------------------------------------------------------------------

// Whether the macro folder `folder` lies inside the project at `root`, links followed: only there
// does the program write its temporary macros, and only there does it sweep what a dead run left.
// A folder outside (a shared one, or one reached through a link) is others'.
bool inside_project(const std::string& folder, py::handle root);

// The result file of a call with clock value `moment`: <prefix>_<moment>.<suffix> in `save_path`,
// taken under the project's root when relative.
std::string result_path_of(py::handle root, py::handle save_path, const std::string& prefix,
                           const std::string& moment, const std::string& suffix);

// --- owner marks and the sweep of a dead run's leftovers (owner_marks.cpp) --------------------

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
    OwnerMark(const std::string& macro_path, const std::string& result_path);
    ~OwnerMark();
    OwnerMark(const OwnerMark&) = delete;
    OwnerMark& operator=(const OwnerMark&) = delete;

    bool taken() const { return taken_; }

  private:
    void close_fd();
    // After the files it covers are gone: unlinked while still locked.
    void remove();

    std::string path_;
    int fd_ = -1;
    bool taken_ = false;
    std::optional<stop_signals::AtForcedEnd> at_forced_end_;
};

// --- result rows as dbt 1.6 to 1.8 write them (result_rows.cpp) -------------------------------

// dbt 1.5 reads every number of a query result as a decimal, which the result's JSON writer
// writes as a float: an integer column comes out as 1.0, 2.0. dbt 1.6 puts a type of its own for
// whole numbers ahead of the decimal one when it infers the columns' types. While a macro runs in
// this process on a dbt without that type, the guard puts the same type there, so that the result
// file holds what dbt 1.6 to 1.8 write for the same rows; everything else stays dbt's own.
class WholeNumbersKept {
  public:
    explicit WholeNumbersKept(py::object proj);
    ~WholeNumbersKept();
    WholeNumbersKept(const WholeNumbersKept&) = delete;
    WholeNumbersKept& operator=(const WholeNumbersKept&) = delete;

  private:
    // agate's data type of dbt 1.6: a Python int (never a bool) or no value stays as it is, in the
    // table and in its JSON; anything else is for the types after it.
    static py::object whole_number_type();

    py::object helper_;
    py::object original_;
    py::object default_tester_;
};

// What the macro writes in place of the template's result writer before dbt 1.5: its rows in one
// JSON text, whole numbers as integers.
extern const char* const kRowsHandedOver;

// The result file of kRowsHandedOver as dbt 1.6 to 1.8 write the same rows (json.dump of one
// mapping per row, non-ASCII text as it is). A file of another form (no rows: "[]") is returned
// as it is.
py::object rows_written_as_dbt_writes(py::object text);

}  // namespace kv::cli::dbt::macros
