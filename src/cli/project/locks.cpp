// Locks on the target directory shared by several processes, and the artifacts kept aside while
// a dbt run may rewrite them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

namespace {

constexpr const char* kLockFileName = ".kestrovan.lock";
constexpr const char* kKeptSuffix = ".kestrovan-kept";

}  // namespace

bool is_own_file(const std::string& name) {
    return name == kLockFileName || (name.starts_with(".") && name.ends_with(kKeptSuffix));
}

// --- locks on the target directory -------------------------------------------------------------

TargetLock::TargetLock(const std::string& target_dir, bool exclusive)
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

TargetLock::~TargetLock() {
    if (!active_) return;
    auto found = held().find(dir_);
    if (found == held().end() || --found->second.count > 0) return;
    ::close(found->second.fd);
    held().erase(found);
}

std::map<std::string, TargetLock::Held>& TargetLock::held() {
    static std::map<std::string, Held> locks;
    return locks;
}

int TargetLock::open_lock_file(bool exclusive) const {
    if (!exclusive && !imports::os_path().attr("isdir")(dir_).cast<bool>()) return -1;
    try {
        imports::os().attr("makedirs")(dir_, "exist_ok"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return -1;
    }
    std::string path = dir_ + "/" + kLockFileName;
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

void TargetLock::wait_for(int fd, int operation) {
    int failure = utils::files::wait_for_flock(fd, operation);
    if (failure == 0) return;
    errno = failure;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

std::string directory_of(py::handle path) {
    return py::str(imports::os_path().attr("dirname")(path));
}

std::optional<std::string> artifact_writer_dir(py::object self, bool write_json) {
    py::object target = py::getattr(self, "target_path", py::none());
    if (!write_json || !utils::strings::has_text(target)) return std::nullopt;
    return str_of(target);
}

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
}

KeptArtifacts::~KeptArtifacts() {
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

}  // namespace kv::cli::project
