// Owner marks of temporary macros and the sweep of what runs killed on the way left: a lock beside
// the macro tells a later run that those of a killed run are left over.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/dbt/macros/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::dbt::macros {

namespace {

using utils::files::join;

// The owner's mark of a temporary macro: "." + the macro file's name + this. dbt never reads it:
// it takes no hidden file and none of this ending.
constexpr const char* kOwnerEnding = ".owner";
// What an owner's mark holds at most: the path of the macro's result file.
constexpr std::size_t kMarkBytes = 65536;

std::string owner_mark_of(const std::string& macro_path) {
    auto slash = macro_path.rfind('/');
    return macro_path.substr(0, slash + 1) + "." + macro_path.substr(slash + 1) + kOwnerEnding;
}

// The clock value in the name of a temporary macro file: <prefix>_<digits>.kestrovan.sql.
std::optional<std::string> moment_of_macro(const std::string& name) {
    if (!name.ends_with(kMacroEnding)) return std::nullopt;
    std::string stem = name.substr(0, name.size() - std::string(kMacroEnding).size());
    auto underscore = stem.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == stem.size())
        return std::nullopt;
    std::string moment = stem.substr(underscore + 1);
    // Written in decimal without leading zeros.
    if (moment.front() == '0' || moment.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return moment;
}

// The (prefix, suffix) of the result files that the program's macro runs write: preview's, and
// describe's and validate's.
constexpr std::array<std::pair<const char*, const char*>, 2> kResultForms = {
    {{"preview", "json"}, {"test", "json"}}};

// A regular file of this user's (never a link) at `path`.
bool own_regular_file(const std::string& path) {
    struct stat seen{};
    return ::lstat(path.c_str(), &seen) == 0 && S_ISREG(seen.st_mode) && seen.st_uid == ::geteuid();
}

// The result files that a dead run with clock value `moment` may have left, as the program's own
// macro runs name them: in the folder of the project's manifest (preview) or in its target folder
// (describe, validate), <prefix>_<moment>.<suffix> of kResultForms. No other file is a result.
std::vector<std::string> results_of(py::object proj, const std::string& moment) {
    py::object root = py::getattr(proj, "dbt_root_path", py::none());
    std::vector<py::object> folders;
    py::object manifest = py::getattr(proj, "manifest_path", py::none());
    if (utils::strings::has_text(manifest))
        folders.push_back(imports::os_path().attr("dirname")(manifest));
    py::object target = py::getattr(proj, "target_path", py::none());
    if (utils::strings::has_text(target)) folders.push_back(target);
    std::vector<std::string> results;
    for (const auto& folder : folders)
        for (const auto& [prefix, suffix] : kResultForms)
            results.push_back(result_path_of(root, folder, prefix, moment, suffix));
    return results;
}

// Removes the temporary copies through which a run that was killed meanwhile wrote the macro at
// `macro_path`: "." + its name + "." + kWriteTag + six letters or digits, beside it.
void remove_half_written(const std::string& macro_path) {
    namespace fs = std::filesystem;
    fs::path macro(macro_path);
    std::string stem = "." + macro.filename().string() + "." + kWriteTag;
    std::error_code ec;
    for (fs::directory_iterator it(macro.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() != stem.size() + 6 || !name.starts_with(stem)) continue;
        bool random_tail = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()),
                                       name.end(), [](unsigned char c) { return std::isalnum(c); });
        if (random_tail && own_regular_file(it->path().string())) ::unlink(it->path().c_str());
    }
}

// Removes what the run that marked `mark` left (its macro, the macro's half-written copy, the one
// of `results` that the mark names, then the mark), when that run is gone: the mark's lock is free.
void remove_if_owner_gone(const std::string& mark, const std::string& macro_path,
                          const std::vector<std::string>& results) {
    utils::files::LeftoverLock leftover(mark, false);
    if (!leftover.owner_gone()) return;
    std::string result_path;
    char buffer[4096];
    ssize_t got;
    while (result_path.size() < kMarkBytes &&
           (got = ::read(leftover.fd(), buffer, sizeof buffer)) > 0)
        result_path.append(buffer, static_cast<std::size_t>(got));
    if (own_regular_file(macro_path)) ::unlink(macro_path.c_str());
    remove_half_written(macro_path);
    // The mark only chooses among the result files its run could have written: what it holds
    // never adds a file to remove.
    if (std::find(results.begin(), results.end(), result_path) != results.end() &&
        own_regular_file(result_path))
        ::unlink(result_path.c_str());
    ::unlink(mark.c_str());
}

}  // namespace

OwnerMark::OwnerMark(const std::string& macro_path, const std::string& result_path)
    : path_(owner_mark_of(macro_path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        taken_ = errno == EEXIST;
        return;
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Held: a later run's sweep took the new mark for a dead one before it was locked,
        // and removes it; this run takes another name. No lock at all: the run goes unmarked.
        taken_ = errno == EWOULDBLOCK;
        if (!taken_) ::unlink(path_.c_str());
        close_fd();
        return;
    }
    struct stat opened{}, named{};
    if (::fstat(fd_, &opened) != 0 || ::stat(path_.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        // Removed by such a sweep meanwhile.
        taken_ = true;
        close_fd();
        return;
    }
    if (::write(fd_, result_path.data(), result_path.size()) !=
        static_cast<ssize_t>(result_path.size())) {
        remove();
        return;
    }
    at_forced_end_.emplace([path = path_] { ::unlink(path.c_str()); });
}

OwnerMark::~OwnerMark() { remove(); }

void OwnerMark::close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void OwnerMark::remove() {
    at_forced_end_.reset();
    if (fd_ >= 0) ::unlink(path_.c_str());
    close_fd();
}

void remove_leftover_macros(py::object proj) {
    py::object root = py::getattr(proj, "dbt_root_path", py::none());
    py::object macros = py::getattr(proj, "macro_path", py::none());
    if (!utils::strings::has_text(root) || !utils::strings::has_text(macros)) return;
    std::string folder = utils::files::adjust_path(join(root, macros));
    // A dead run's macro can only be where the runs write theirs; what stands in a folder outside
    // the project is others', whatever its name.
    if (!inside_project(folder, root)) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string ending = kOwnerEnding;
        if (name.size() <= ending.size() + 1 || name.front() != '.' || !name.ends_with(ending))
            continue;
        std::string macro_file = name.substr(1, name.size() - 1 - ending.size());
        std::optional<std::string> moment = moment_of_macro(macro_file);
        if (moment)
            remove_if_owner_gone(it->path().string(), folder + "/" + macro_file,
                                 results_of(proj, *moment));
    }
}

}  // namespace kv::cli::dbt::macros
