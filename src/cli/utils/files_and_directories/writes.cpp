// Atomic writes: a file's new text written beside it and renamed over it, the file's mode kept;
// and the removal of what a writer killed in its write window left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "cli/utils/files_and_directories/internal.hpp"
#include "py/errors.hpp"

namespace kv::cli::utils::files {

namespace {

// The file a path names once its links are followed: a link stays a link, and the file it points
// to is the one replaced, as an in-place write would.
std::filesystem::path link_target(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path target(path);
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
        fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The name of a temporary file of write_text_atomic before mkstemp's six random characters.
std::string temporary_stem(const std::filesystem::path& target, const std::string& temp_tag) {
    return "." + target.filename().string() + "." + temp_tag;
}

}  // namespace

mode_t new_file_mode() {
    // The umask is read, never set and put back: a file another thread created in between (dbt
    // writes from threads) would get no umask at all. Linux tells it in /proc since 4.7.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Umask:")) continue;
        mode_t mask = 0;
        std::istringstream(line.substr(6)) >> std::oct >> mask;
        return 0666 & ~mask;
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool is_full_disk(py::handle error) {
    if (!py::isinstance(error, py::handle(PyExc_OSError))) return false;
    py::object number = error.attr("errno");
    if (number.is_none()) return false;
    int code = number.cast<int>();
    return code == ENOSPC || code == EDQUOT;
}

py::object no_room_error(int code, py::handle path) {
    return py::handle(PyExc_OSError)(code, std::strerror(code), path);
}

std::optional<int> no_room_for(const std::string& folder, std::size_t bytes) {
    auto refused = [](int code) {
        return code == ENOSPC || code == EDQUOT ? std::optional<int>(code) : std::nullopt;
    };
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return refused(errno);
    int code = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    ::close(fd);
    return refused(code);
}

void write_text_atomic(const std::string& path, const std::string& text,
                       const std::string& temp_tag, AtLink at_link) {
    namespace fs = std::filesystem;
    fs::path target = at_link == AtLink::Follow ? link_target(path) : fs::path(path);
    fs::path dir = folder_of(target);
    std::string tmpl = (dir / (temporary_stem(target, temp_tag) + "XXXXXX")).string();
    std::unique_ptr<char[]> name(new char[tmpl.size() + 1]);
    std::copy(tmpl.begin(), tmpl.end(), name.get());
    name[tmpl.size()] = '\0';

    // Every failure is reported on the file the caller named, as writing it in place would have:
    // the temporary file is gone by then, and its name tells the caller nothing.
    int fd = ::mkstemp(name.get());
    if (fd < 0) err::os_error(path);
    std::string tmp_path(name.get());
    auto fail = [&] {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp_path.c_str());
        errno = saved;
        err::os_error(path);
    };
    // The mode of the file replaced; a link that is replaced passes on none of its target's.
    struct stat st{};
    int found =
        at_link == AtLink::Follow ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st);
    mode_t mode = found == 0 && !S_ISLNK(st.st_mode) ? st.st_mode & 07777 : new_file_mode();
    if (::fchmod(fd, mode) != 0) fail();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail();
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail();
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmp_path.c_str());
        errno = saved;
        err::os_error(path);
    }
    if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp_path.c_str());
        errno = saved;
        err::os_error(path);
    }
}

void remove_temporary_leftovers(const std::string& path, const std::string& temp_tag) {
    namespace fs = std::filesystem;
    if (temp_tag.empty()) return;
    fs::path target = link_target(path);
    std::string stem = temporary_stem(target, temp_tag);
    std::error_code ec;
    for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        // Exactly what mkstemp makes of the stem: six letters or digits after it.
        if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
        bool random_tail = std::all_of(
            name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            });
        std::error_code kind_ec;
        if (!random_tail || !entry.is_regular_file(kind_ec) || entry.is_symlink(kind_ec)) continue;
        // Best effort: a leftover that cannot be removed takes nothing from the edit at hand.
        ::unlink(entry.path().c_str());
    }
}

}  // namespace kv::cli::utils::files
