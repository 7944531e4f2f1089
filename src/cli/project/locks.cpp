// Locks on the target directory, which the calls of several processes on one project share: dbt
// runs that write artifacts hold it exclusively, readers shared.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cli/project/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

bool is_own_file(const std::string& name) {
    return name == kLockFileName || (name.starts_with(".") && name.ends_with(kKeptSuffix));
}

namespace {

std::string lock_file_of(const std::string& dir) { return dir + "/" + kLockFileName; }

// What the threads of this process hold of one directory's lock.
struct Holding {
    int shared = 0;
    int exclusive = 0;
};

struct Entry {
    int fd = -1;
    int flocked = 0;        // what the descriptor holds: 0, LOCK_SH or LOCK_EX
    bool changing = false;  // a thread opens the file or waits for the descriptor's lock
    std::map<std::thread::id, Holding> holders;
};

// Every entry lives under the one mutex, held only for a few steps of plain C++ (never while
// Python runs or the GIL is waited for); the condition tells waiting threads that one changed.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Entry> entries;
};

Registry& registry() {
    // Never destroyed: a thread may still release a lock while the process ends.
    static Registry* locks = new Registry();
    return *locks;
}

constexpr std::chrono::milliseconds kSignalCheck{100};

// Waits until another thread changes an entry, or for a while, to see to stop signals. Returns
// with `lock` held; the GIL is given up for the wait and taken again without the mutex.
void wait_for_change(std::unique_lock<std::mutex>& lock) {
    {
        py::gil_scoped_release unlocked;
        registry().changed.wait_for(lock, kSignalCheck);
        lock.unlock();
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    lock.lock();
}

bool others_hold(const Entry& entry, std::thread::id me, bool exclusive_only) {
    for (const auto& [thread, holding] : entry.holders) {
        if (thread != me && (holding.exclusive > 0 || (!exclusive_only && holding.shared > 0)))
            return true;
    }
    return false;
}

// Forgets an entry nobody holds or changes, closing its descriptor (which releases the lock).
void drop_if_unused(std::map<std::string, Entry>& entries, const std::string& dir) {
    auto found = entries.find(dir);
    if (found == entries.end() || found->second.changing || !found->second.holders.empty()) return;
    if (found->second.fd >= 0) ::close(found->second.fd);
    entries.erase(found);
}

}  // namespace

TargetLock::TargetLock(const std::string& target_dir, bool exclusive)
    : given_(target_dir),
      dir_(utils::files::real_path(py::str(target_dir))),
      exclusive_(exclusive),
      owner_(std::this_thread::get_id()) {
    Registry& locks = registry();
    std::unique_lock<std::mutex> lock(locks.mutex);
    // A shared holding of this thread's own is set aside while it waits for the exclusive lock
    // (as flock converts a lock: the old one goes first), so that two threads that both want to
    // write do not wait for each other; it is taken back with the exclusive one.
    int set_aside = 0;
    // On the way out without the lock, the holding set aside is this thread's again.
    auto give_back = [&] {
        if (set_aside > 0) locks.entries[dir_].holders[owner_].shared = set_aside;
    };
    for (;;) {
        // Looked up afresh after every wait: another thread may have dropped the entry.
        Entry& entry = locks.entries[dir_];
        Holding& mine = entry.holders[owner_];
        if (mine.exclusive > 0 || (!exclusive && mine.shared > 0)) {
            ++(exclusive ? mine.exclusive : mine.shared);
            active_ = true;
            return;
        }
        if (exclusive && mine.shared > 0) {
            set_aside = mine.shared;
            mine.shared = 0;
            locks.changed.notify_all();
        }
        if (mine.shared == 0 && mine.exclusive == 0) entry.holders.erase(owner_);
        int wanted = exclusive ? LOCK_EX : LOCK_SH;
        if (entry.changing || others_hold(entry, owner_, !exclusive)) {
            try {
                wait_for_change(lock);
            } catch (...) {
                lock.lock();
                give_back();
                throw;
            }
            continue;
        }
        if (entry.flocked == LOCK_EX || (!exclusive && entry.flocked == LOCK_SH)) {
            Holding& held = entry.holders[owner_];
            ++(exclusive ? held.exclusive : held.shared);
            held.shared += set_aside;
            active_ = true;
            return;
        }
        // This thread opens the file or changes the descriptor's lock; the others wait for it.
        entry.changing = true;
        int fd = entry.fd;
        bool opened = false;
        lock.unlock();
        try {
            if (fd < 0) {
                fd = open_lock_file(exclusive);
                opened = fd >= 0;
            }
            if (fd >= 0) utils::files::wait_for_flock(fd, wanted, lock_file_of(dir_));
        } catch (...) {
            lock.lock();
            Entry& failed = locks.entries[dir_];
            failed.changing = false;
            if (opened) ::close(fd);
            // An interrupted conversion may have let go of the lock the descriptor held.
            if (!opened) failed.flocked = 0;
            give_back();
            drop_if_unused(locks.entries, dir_);
            locks.changed.notify_all();
            throw;
        }
        lock.lock();
        Entry& done = locks.entries[dir_];
        done.changing = false;
        locks.changed.notify_all();
        if (fd < 0) {
            // No lock file (a reader without a target directory yet or with something else under
            // the lock's name, or a directory nobody may write to): this one goes on unlocked, a
            // writer keeping nothing aside.
            give_back();
            drop_if_unused(locks.entries, dir_);
            return;
        }
        done.fd = fd;
        done.flocked = wanted;
        Holding& held = done.holders[owner_];
        ++(exclusive ? held.exclusive : held.shared);
        held.shared += set_aside;
        active_ = true;
        return;
    }
}

TargetLock::~TargetLock() {
    if (!active_) return;
    Registry& locks = registry();
    std::lock_guard<std::mutex> lock(locks.mutex);
    auto found = locks.entries.find(dir_);
    if (found == locks.entries.end()) return;
    auto mine = found->second.holders.find(owner_);
    if (mine != found->second.holders.end()) {
        --(exclusive_ ? mine->second.exclusive : mine->second.shared);
        if (mine->second.shared <= 0 && mine->second.exclusive <= 0)
            found->second.holders.erase(mine);
    }
    drop_if_unused(locks.entries, dir_);
    locks.changed.notify_all();
}

void refuse_non_file(const std::string& what, const std::string& path, const struct stat& seen) {
    // A file of several names (hard links) is shared with whatever holds the others.
    const char* kind = S_ISREG(seen.st_mode) && seen.st_nlink > 1
                           ? "a hard link"
                           : utils::files::kind_of(seen.st_mode);
    err::exception(what + ": " + utils::files::shown_path(py::str(path)) + " is " + kind +
                   ", not a file; remove it and run again");
}

namespace {

// A writer that finds something else than a file under the lock's name cannot take the lock, and
// says so: going on unlocked, it would keep artifacts aside where another run could take them.
[[noreturn]] void refuse_lock(const std::string& path, const struct stat& seen) {
    refuse_non_file("The target directory's lock cannot be taken", path, seen);
}

// Whether an entry of status `seen` (lstat's or fstat's) can be the lock file: a file of one name.
// A hard link shares the file with a name elsewhere, whose holders (another program's flock) the
// lock would wait for, or share, without a word.
bool lock_file_status(const struct stat& seen) {
    return S_ISREG(seen.st_mode) && seen.st_nlink == 1;
}

// A writer for which the file system has no room to make the lock (no free inode, a full disk or
// quota) is refused with the OSError naming what could not be made: unlocked, it could keep no
// artifact aside, and dbt would cut them short on that same disk.
void refuse_without_room(int error, const std::string& path) {
    if (error != ENOSPC && error != EDQUOT) return;
    errno = error;
    err::os_error(path);
}

}  // namespace

int TargetLock::open_lock_file(bool exclusive) const {
    if (!exclusive && !imports::os_path().attr("isdir")(dir_).cast<bool>()) return -1;
    try {
        // The target directory as given: a dangling link there is not followed to make a folder.
        imports::os().attr("makedirs")(given_, "exist_ok"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        if (exclusive && utils::files::is_full_disk(e.value())) throw;
        return -1;
    }
    std::string path = lock_file_of(dir_);
    // Looked at before it is opened, so that no device is opened; a link is never followed (it
    // may point anywhere, a dangling one to a file it would create).
    struct stat seen{};
    if (::lstat(path.c_str(), &seen) == 0 && !lock_file_status(seen)) {
        if (exclusive) refuse_lock(path, seen);
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0644);
    if (fd < 0 && exclusive) refuse_without_room(errno, path);
    struct stat opened{};
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && lock_file_status(opened)) return fd;
    // Something else took the name in between, or the file cannot be opened (a directory nobody
    // may write to: no other call writes artifacts there either).
    if (fd >= 0) ::close(fd);
    if (exclusive && ::lstat(path.c_str(), &seen) == 0 && !lock_file_status(seen))
        refuse_lock(path, seen);
    return -1;
}

std::string directory_of(py::handle path) {
    return py::str(imports::os_path().attr("dirname")(path));
}

std::optional<std::string> artifact_writer_dir(py::object self, bool writes) {
    py::object target = py::getattr(self, "target_path", py::none());
    if (!writes || !utils::strings::has_text(target)) return std::nullopt;
    return str_of(target);
}

}  // namespace kv::cli::project
