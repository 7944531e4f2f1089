// What the source files of kestrovan.cli.lib.install share: the environment's pip and what it
// reports (pip.cpp), whether the environment's dbt runs (runs.cpp), and wheels made of installed
// distributions (kept.cpp). Not for callers outside the module: they include cli/lib/install.hpp.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "py/common.hpp"

namespace kv::cli::lib::install {

// --- pip and its reports (pip.cpp) --------------------------------------------------------------

// pip's rule for package names: case and runs of "-", "_" and "." do not matter.
std::string canonical_name(const std::string& name);
// Whether two versions share their first two "."-separated parts, compared as texts.
bool same_release(const std::string& installed, const std::string& version);

// `python -m pip VERB FLAGS REQUIREMENTS` (the running interpreter's pip), both streams captured as
// text; the exit status is the caller's. Every package listed in one run, so that pip resolves
// them together.
py::object run_pip(const std::string& verb, const std::vector<std::string>& flags = {},
                   const std::vector<std::string>& requirements = {});
// The same without the network: pip looks for packages in `folder` alone (no index, and no other
// place the user's settings name).
py::object run_pip_offline(const std::string& verb, const std::vector<std::string>& flags,
                           const std::vector<std::string>& requirements, const std::string& folder);

// The table of `pip list`, or nothing when pip fails (which counts as "not installed"). Its
// standard error is the program's own.
std::optional<std::string> pip_list();
// Whether the first row naming the adapter of `dialect` shows release `version`.
bool adapter_listed(const std::string& listing, const std::string& dialect,
                    const std::string& version);

// The packages a working dbt of the dialect needs.
std::vector<std::string> dbt_packages(const std::string& dialect);
// What a release needs beside them on the running Python, each a requirement that is a bare
// package name: setuptools, for the distutils that dbt before 1.7 imports and that Python 3.12
// no longer has.
std::vector<std::string> release_needs(const std::string& version);

// The requirements of kestrovan's own distribution (those of no extra, as its metadata writes
// them) beside the dbt packages of the dialect, when `version` is the dbt release it was built
// with, the one its dbt-core requirement names; none for another release, or where kestrovan runs
// without its metadata (from a build folder).
std::vector<std::string> own_requirements_at(const std::string& dialect,
                                             const std::string& version);

struct Readiness {
    bool adapter = false;
    // One line per needed package that is missing, at another release or a pre-release.
    std::vector<std::string> problems;
    bool ready() const { return adapter && problems.empty(); }
};
Readiness check_environment(const std::string& dialect, const std::string& version);

// One installed distribution as `pip inspect` reports it.
struct Distribution {
    std::string name;  // as its metadata writes it
    std::string version;
    std::string metadata_location;  // its .dist-info folder
    bool editable = false;
    // The Python versions its metadata names ("3.10", from the classifiers) and its
    // Requires-Python.
    std::vector<std::string> python_versions;
    std::string requires_python;
};
// In the order of their names.
std::vector<Distribution> installed_distributions();
// The dbt packages that a change of release replaces: every distribution whose name begins with
// "dbt-" (exact case), other adapters and dbt's helper packages included; an editable one (a
// working copy under development) is left alone.
bool is_replaced_dbt_package(const Distribution& dist);

// The lines of `pip check`: one per broken requirement, none when nothing is broken.
std::vector<std::string> broken_requirements();
// The lines of `after` whose requirement is not among those broken in `before`: the same
// requirement broken at another installed version is no news. In the order of the texts.
std::vector<std::string> newly_broken(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after);

// --- whether the dbt of the environment runs (runs.cpp) ------------------------------------------

// What keeps the freshly installed dbt of the dialect and release from running: its modules do
// not import in a new interpreter of the environment, or `dbt --version` fails. Nothing when it
// runs.
std::optional<std::string> dbt_run_problem(const std::string& dialect, const std::string& version);
// The Python versions that the distribution says it supports, as a sentence ("dbt-core 1.3.8
// supports Python 3.7, 3.8, 3.9 and 3.10."); empty when its metadata names none.
std::string supported_pythons(const Distribution& dist);

// --- wheels of installed distributions (kept.cpp) -----------------------------------------------

// Writes a wheel of the installed distribution into `folder`, made of its files as they are on
// disk, from which pip puts it back as it was without the network. Raises ValueError saying why
// when it cannot.
void keep_as_wheel(const Distribution& dist, const std::string& folder);
// The canonical name and version of every wheel file in `folder`.
std::map<std::string, std::string> wheels_in(const std::string& folder);

}  // namespace kv::cli::lib::install
