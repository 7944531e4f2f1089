// The artifacts kept aside while a dbt run may rewrite them, and put back when the run is cut
// short or leaves one cut short.
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

KeptArtifacts::KeptArtifacts(const std::string& target_dir)
    : exceptions_(std::uncaught_exceptions()) {
    namespace fs = std::filesystem;
    for (const char* name : {"manifest.json", "catalog.json", "run_results.json"}) {
        Kept kept{(fs::path(target_dir) / name).string(),
                  (fs::path(target_dir) / (std::string(".") + name + kKeptSuffix)).string(), false,
                  false};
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
    at_forced_end_.emplace([files = files_] { put_back(files); });
}

void KeptArtifacts::put_back(const std::vector<Kept>& files) {
    for (const Kept& kept : files) {
        if (kept.copied) {
            ::rename(kept.copy.c_str(), kept.path.c_str());
        } else if (!kept.existed) {
            ::unlink(kept.path.c_str());
        }
    }
}

namespace {

// Whether the file at `path` is there but not whole JSON (cut short in the middle of a write).
bool cut_short(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    try {
        imports::orjson().attr("loads")(
            utils::files::read_regular_file(py::str(path), utils::files::kMaxArtifactBytes));
    } catch (py::error_already_set& e) {
        // Anything else (too large to check, unreadable) is for the reader to report.
        return e.matches(imports::orjson().attr("JSONDecodeError"));
    }
    return false;
}

}  // namespace

void KeptArtifacts::after_failed_run() {
    for (Kept& kept : files_) {
        if (!cut_short(kept.path)) continue;
        if (kept.copied) {
            ::rename(kept.copy.c_str(), kept.path.c_str());
            kept.copied = false;
        } else {
            ::unlink(kept.path.c_str());
        }
        // Settled: what is there now stays, also on a forced end.
        kept.existed = true;
    }
    at_forced_end_.emplace([files = files_] { put_back(files); });
}

KeptArtifacts::~KeptArtifacts() {
    if (std::uncaught_exceptions() > exceptions_) {
        put_back(files_);
        return;
    }
    // What the run wrote stays, also when the process is ended by force meanwhile.
    at_forced_end_->release();
    for (const Kept& kept : files_)
        if (kept.copied) ::unlink(kept.copy.c_str());
}

}  // namespace kv::cli::project
