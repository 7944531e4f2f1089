// The artifacts kept aside while a dbt run may rewrite them, and put back when the run is cut
// short or leaves one cut short.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

namespace {

// dbt's JSON artifacts in the target directory, which it rewrites in place.
constexpr const char* kArtifactNames[] = {
    "manifest.json",          "catalog.json",       "run_results.json", "sources.json",
    "semantic_manifest.json", "graph_summary.json", "perf_info.json"};

std::string kept_name(const std::string& target_dir, const char* name) {
    return (std::filesystem::path(target_dir) / (std::string(".") + name + kKeptSuffix)).string();
}

bool is_regular(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool is_there(const std::string& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

// Whether the file at `path` is there but not whole JSON (cut short in the middle of a write).
bool cut_short(const std::string& path) {
    if (!is_regular(path)) return false;
    try {
        utils::files::load_orjson(py::str(path));
    } catch (py::error_already_set& e) {
        // Anything else (too large to check, unreadable) is for the reader to report.
        return e.matches(imports::orjson().attr("JSONDecodeError"));
    }
    return false;
}

// Whether dbt left a whole artifact at `path`: there, and not cut short.
bool whole(const std::string& path) { return is_there(path) && !cut_short(path); }

// Whether the artifact at `path` is a catalog that holds nodes: dbt writes one without any, whole
// but for the errors it carries, when it could not read the warehouse's catalog.
bool catalog_with_nodes(const std::string& path) {
    if (!is_regular(path)) return false;
    try {
        py::object document = utils::files::load_orjson(py::str(path));
        if (!py::isinstance<py::dict>(document)) return false;
        py::object nodes = document.attr("get")("nodes");
        return py::isinstance<py::dict>(nodes) && py::len(nodes) > 0;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Whether what a failed run left at `path` takes the place of the earlier artifact kept at
// `aside`: when it is there and whole, unless it is a catalog that lost the nodes the earlier
// one had.
bool replaces_earlier(const std::string& path, const std::string& aside, bool is_cut) {
    if (is_cut || !is_there(path)) return false;
    bool catalog = std::filesystem::path(path).filename() == "catalog.json";
    return !catalog || catalog_with_nodes(path) || !catalog_with_nodes(aside);
}

// Refuses, naming it, anything but a regular file under an artifact's kept name: the artifact
// could not be renamed there, nor anything there be put back.
void check_kept_name(const std::string& kept, const char* name) {
    struct stat status{};
    if (::lstat(kept.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return;
    refuse_non_file(std::string("The earlier ") + name + " cannot be kept aside while dbt runs",
                    kept, status);
}

// The earlier artifact kept under `kept` takes its place again unless a whole one (`whole_there`)
// is there; the name aside goes either way.
void settle(const std::string& path, const std::string& kept, bool whole_there) {
    if (whole_there)
        ::unlink(kept.c_str());
    else
        ::rename(kept.c_str(), path.c_str());
}

}  // namespace

void KeptArtifacts::restore_leftovers(const std::string& target_dir) {
    for (const char* name : kArtifactNames) {
        std::string kept = kept_name(target_dir, name);
        // Only the runs that hold the target directory's lock exclusively keep artifacts aside:
        // one found by a holder of the lock is a killed run's, and the earlier artifact itself.
        // Only a whole one is worth putting back: anything else under the name (a project may
        // carry it) never takes an artifact's place.
        if (!is_regular(kept)) continue;
        std::string path = (std::filesystem::path(target_dir) / name).string();
        settle(path, kept, whole(path) || cut_short(kept));
    }
}

KeptArtifacts::KeptArtifacts(const std::string& target_dir)
    : exceptions_(std::uncaught_exceptions()) {
    restore_leftovers(target_dir);
    for (const char* name : kArtifactNames) check_kept_name(kept_name(target_dir, name), name);
    for (const char* name : kArtifactNames) {
        Kept kept{(std::filesystem::path(target_dir) / name).string(), kept_name(target_dir, name),
                  false, false};
        kept.existed = is_there(kept.path);
        // Renamed aside, the earlier file keeps its blocks whatever room is left: dbt writes a
        // file of its own in its place. dbt may read the file before it writes it (a retry reads
        // the run results, a state comparison the manifest), so a copy stands in for it when
        // there is room; without room the name stays free, and the run still cannot cost the
        // earlier file.
        if (kept.existed && is_regular(kept.path)) {
            if (::rename(kept.path.c_str(), kept.aside_path.c_str()) != 0) {
                int error = errno;
                put_back(files_);
                errno = error;
                err::os_error(kept.aside_path);
            }
            kept.aside = true;
        }
        files_.push_back(std::move(kept));
        // A forced end from here on puts this one back too, also while its copy is made.
        at_forced_end_.emplace([files = files_] { put_back(files); });
        const Kept& added = files_.back();
        std::error_code ec;
        if (added.aside && (!std::filesystem::copy_file(added.aside_path, added.path, ec) || ec))
            ::unlink(added.path.c_str());
    }
}

void KeptArtifacts::put_back(const std::vector<Kept>& files) {
    for (const Kept& kept : files) {
        if (kept.aside) {
            ::rename(kept.aside_path.c_str(), kept.path.c_str());
        } else if (!kept.existed) {
            ::unlink(kept.path.c_str());
        }
    }
}

std::vector<std::string> KeptArtifacts::after_failed_run() {
    std::vector<std::string> cut;
    for (Kept& kept : files_) {
        bool is_cut = cut_short(kept.path);
        if (is_cut) cut.push_back(kept.path);
        if (kept.aside) {
            settle(kept.path, kept.aside_path,
                   replaces_earlier(kept.path, kept.aside_path, is_cut));
            kept.aside = false;
        } else if (is_cut) {
            ::unlink(kept.path.c_str());
        }
        // Settled: what is there now stays, also on a forced end.
        kept.existed = true;
    }
    at_forced_end_.emplace([files = files_] { put_back(files); });
    return cut;
}

KeptArtifacts::~KeptArtifacts() {
    if (std::uncaught_exceptions() > exceptions_) {
        put_back(files_);
        return;
    }
    // What the run wrote stays, also when the process is ended by force meanwhile; an artifact
    // that it did not write, and that had no copy standing in for it, comes back.
    at_forced_end_->release();
    for (const Kept& kept : files_) {
        if (!kept.aside) continue;
        if (is_there(kept.path))
            ::unlink(kept.aside_path.c_str());
        else
            ::rename(kept.aside_path.c_str(), kept.path.c_str());
    }
}

}  // namespace kv::cli::project
