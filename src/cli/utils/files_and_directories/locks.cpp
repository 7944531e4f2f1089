// File locks: flock waits that let other threads and signal handlers run, and the exclusive lock
// held on a file for its read-change-write.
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
        if (::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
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

}  // namespace kv::cli::utils::files
