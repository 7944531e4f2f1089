// The model of one dbt project on disk and the only component that runs dbt: paths, profiles,
// dbt runs (in-process and as a child process), artifacts, model graph, compiled SQL and the
// cancelling of its warehouse queries when the program stops (kestrovan.cli.project).
#pragma once

#include <optional>
#include <string>

#include "py/bounded_stop.hpp"
#include "py/common.hpp"
#include "py/signals.hpp"
#include "py/typing.hpp"

namespace kv::cli::project {

// A dbt run's answer as signatures name it: its standard output, its standard error and whether it
// succeeded.
using DBTRunResult = typing::Named<"tuple[str, str, bool]">;

// The class DBTProject, looked up in its module.
py::object DBTProject();

// Why the dbt_project.yml of the project in `project_dir` cannot be read although something stands
// under its name: a link that leads nowhere, a pipe, a device, a folder or a file over the limit of
// YAML files, named ("'…/dbt_project.yml' is not a regular file: it is a pipe"). Nothing for a
// readable file, or none.
std::optional<std::string> unusable_project_yml(py::handle project_dir);

// Why the profiles file in the profiles folder of `project` (dbt_profiles_dir), which its runs read
// and hand dbt, cannot be read for what stands under its name: none stands there (a folder that
// DBT_PROFILES_DIR names without one), or a link that leads nowhere, a pipe, a device, a folder or
// a file over the limit of YAML files, named. Nothing for a readable file.
std::optional<std::string> unusable_profiles_file(py::handle project);

// Whether a file of a target directory, by its name, is one of this program's own (the lock file,
// an artifact kept aside during a dbt run) and no artifact of dbt's.
bool is_own_file(const std::string& name);

// Whether a failed dbt run's error text is the answer to a `dbt` program of another release than
// the project's --version asks for, one that refused the command line built for that release
// (said first, above dbt's own words). Such a run says nothing about the SQL it was given.
bool refused_for_release(py::object proj, const std::string& error_text);

// A warehouse query runs inside its driver's C code, where no Python signal handler runs until the
// query ends, minutes later for a big one. So a stop signal asks dbt to cancel the queries of its
// open connections (dbt's own way: DuckDB interrupts the query, PostgreSQL ends the connection's
// server process), and goes on doing so four times a second while the program stops, so that the
// handler runs within seconds. This holds wherever the program's signal handlers are installed;
// a pool worker, told to stop by a signal of the pool library's own, asks for it here and keeps it
// for the rest of its life.
void cancel_queries_on_signals();

// Clean-up on the way out of a failed or stopped run that must be tried, within a bound: while one
// lives, a stop is held back as by a Deferral, and the queries that the clean-up runs itself (a
// schema dropped) are left to run for up to `seconds` from the scope's start before they are
// cancelled like any other; a stop is not ended by force before then either.
class CleanUp {
  public:
    explicit CleanUp(double seconds);
    ~CleanUp();
    CleanUp(const CleanUp&) = delete;
    CleanUp& operator=(const CleanUp&) = delete;

  private:
    stop_signals::Deferral deferral_;
    stop_signals::ExtraTime extra_time_;
    double previous_;
};

void register_project(py::module_& m);

}  // namespace kv::cli::project
