// File locks: flock waits that let other threads and signal handlers run, the exclusive lock held
// on a file for its read-change-write, and the lock that tells a killed run's leftover from a live
// run's entry.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/utils/files_and_directories/internal.hpp"
#include "py/errors.hpp"

namespace kv::cli::utils::files {

void wait_for_flock(int fd, int operation, const std::string& path) {
    for (;;) {
        int rc = 0;
        int saved = 0;
        {
            // Another process may hold the lock for a while: let other Python threads run.
            py::gil_scoped_release unlocked;
            rc = ::flock(fd, operation);
            saved = errno;
        }
        if (rc == 0) return;
        if (saved != EINTR) {
            errno = saved;
            err::os_error(path);
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, std::size_t max_bytes) {
    std::string shown = shown_path(py::str(path));
    for (;;) {
        struct stat held{};
        int fd = open_regular(path, shown, max_bytes, held);
        try {
            wait_for_flock(fd, LOCK_EX, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        struct stat named{};
        if (::stat(path.c_str(), &named) == 0 && same_file(held, named)) {
            fd_ = fd;
            return;
        }
        // Replaced (or removed) while waiting: lock what the path names now.
        ::close(fd);
    }
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_ >= 0) ::close(fd_);
}

LeftoverLock::LeftoverLock(const std::string& path, bool folder) {
    struct stat seen{};
    if (::lstat(path.c_str(), &seen) != 0 ||
        (folder ? !S_ISDIR(seen.st_mode) : !S_ISREG(seen.st_mode)) || seen.st_uid != ::geteuid())
        return;
    int fd = ::open(path.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return;
    struct stat opened{}, named{};
    if (::fstat(fd, &opened) == 0 && same_file(opened, seen) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        same_file(opened, named)) {
        fd_ = fd;
        return;
    }
    ::close(fd);
}

LeftoverLock::~LeftoverLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kv::cli::utils::files
