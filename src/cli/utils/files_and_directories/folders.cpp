// Private folders in the system's temporary folder and private files beside an output: made for one
// guarded piece of work, removed on every way out, and the ones that killed runs left removed by
// the next run.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "cli/utils/files_and_directories/internal.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::utils::files {

namespace {

std::string temporary_root() { return str_of(imports::module("tempfile").attr("gettempdir")()); }

// The platform's own temporary folders, which a private folder whose path must stay short may go
// in when the system's (a TMPDIR of the user's) is too long.
constexpr const char* kPlatformTemporaryRoots[] = {"/tmp", "/var/tmp", "/usr/tmp"};

// Every temporary folder a private folder may go in, the system's first.
std::vector<std::string> temporary_roots() {
    std::vector<std::string> roots = {temporary_root()};
    for (const char* root : kPlatformTemporaryRoots)
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.emplace_back(root);
    return roots;
}

// The setting that chose the system's temporary folder `root`, as a message names it: the
// variable that tempfile took it from, with its value, else the folder alone.
std::string temporary_root_setting(const std::string& root) {
    py::object environ = imports::os().attr("environ");
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        py::object value = environ.attr("get")(name);
        if (!value.is_none() && !str_of(value).empty() &&
            str_of(imports::os_path().attr("abspath")(value)) == root)
            return std::string(name) + " (" + shown_path(py::str(root)) + ")";
    }
    return "the temporary folder " + shown_path(py::str(root));
}

std::string own_prefix(const std::string& prefix) {
    return prefix + std::to_string(::getpid()) + "-";
}

// The process id in a name of the form <prefix><pid>-<six letters or digits>.
std::optional<pid_t> owner_of(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    std::size_t dash = name.find('-', prefix.size());
    if (dash == std::string::npos || name.size() != dash + 7) return std::nullopt;
    for (std::size_t i = dash + 1; i < name.size(); ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return std::nullopt;
    }
    long pid = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + dash;
    auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc() || end != last || first == last || pid <= 0 ||
        pid != static_cast<pid_t>(pid))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Only a process that is surely gone counts as gone (one of another user's is alive).
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the entries of `folder` named <prefix><pid>-<six letters or digits> (directories when
// `directories`, else regular files) that killed runs left: those of this user whose process is
// gone and whose lock nobody holds (LeftoverLock).
void remove_left_by_killed_runs(const std::string& folder, const std::string& prefix,
                                bool directories) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::directory_entry& entry = *entries;
        std::string name = entry.path().filename().string();
        std::optional<pid_t> owner = owner_of(name, prefix);
        if (!owner || *owner == ::getpid() || process_alive(*owner)) continue;
        LeftoverLock leftover(entry.path().string(), directories);
        if (!leftover.owner_gone()) continue;
        std::error_code ignored;
        if (directories)
            fs::remove_all(entry.path(), ignored);
        else
            fs::remove(entry.path(), ignored);
    }
}

}  // namespace

PrivateFolder::PrivateFolder(const std::string& prefix) {
    std::string pattern = join(temporary_root(), own_prefix(prefix) + "XXXXXX");
    if (!make(pattern)) err::os_error(pattern);
}

PrivateFolder::PrivateFolder(const std::string& prefix, std::size_t longest_path,
                             const std::string& what_for) {
    std::string name = own_prefix(prefix) + "XXXXXX";
    std::vector<std::string> roots = temporary_roots();
    std::optional<int> refused;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        std::string pattern = join(roots[i], name);
        if (pattern.size() > longest_path) continue;
        if (make(pattern)) return;
        // The system's own folder refused: its error is the one to tell, should none other do.
        if (i == 0) refused = errno;
    }
    if (refused) {
        errno = *refused;
        err::os_error(join(roots.front(), name));
    }
    std::size_t room = join(roots.front(), name).size() - roots.front().size();
    std::string most = longest_path > room ? std::to_string(longest_path - room) : "0";
    err::raise(PyExc_OSError,
               "No temporary folder is short enough for " + what_for + ": " +
                   temporary_root_setting(roots.front()) + " is " +
                   std::to_string(roots.front().size()) + " bytes long, more than the " + most +
                   " that leave room for them, and no shorter temporary folder (/tmp, /var/tmp, "
                   "/usr/tmp) can be written into. Set TMPDIR to a folder of at most " +
                   most + " bytes.");
}

bool PrivateFolder::make(const std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return false;
    path_ = name.data();
    at_forced_end_.emplace([path = path_] {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    });
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        std::string made = path_;
        remove();
        errno = saved;
        err::os_error(made);
    }
    return true;
}

PrivateFolder::~PrivateFolder() { remove(); }

void PrivateFolder::remove() {
    at_forced_end_.reset();
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PrivateFolder::remove_leftovers(const std::string& prefix) {
    for (const std::string& root : temporary_roots())
        remove_left_by_killed_runs(root, prefix, true);
}

PrivateFile::PrivateFile(const std::string& folder, const std::string& prefix) {
    std::string pattern = join(folder, own_prefix(prefix) + "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) err::os_error(folder);
    path_ = name.data();
    at_forced_end_.emplace([path = path_] { ::unlink(path.c_str()); });
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        remove();
        errno = saved;
        err::os_error(pattern);
    }
}

PrivateFile::~PrivateFile() { remove(); }

void PrivateFile::publish(const std::string& target) {
    auto fail = [this](const std::string& which) {
        int saved = errno;
        remove();
        errno = saved;
        err::os_error(which);
    };
    // Complete on disk before it takes the name, so that the name never holds less than a whole
    // file, a crash of the machine included.
    if (::fchmod(fd_, new_file_mode()) != 0 || ::fsync(fd_) != 0) fail(path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) fail(target);
    // The file is the target's now: nothing of this guard's is left to remove.
    at_forced_end_.reset();
    path_.clear();
    ::close(fd_);
    fd_ = -1;
}

void PrivateFile::remove() {
    at_forced_end_.reset();
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void PrivateFile::remove_leftovers(const std::string& folder, const std::string& prefix) {
    remove_left_by_killed_runs(folder, prefix, false);
}

}  // namespace kv::cli::utils::files
