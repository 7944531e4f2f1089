// Bounded reads: the whole content of a regular file within a size limit, the one way the program
// reads a file, decoded as UTF-8 text where asked; and why a path is no file that can be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "cli/utils/files_and_directories/internal.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::utils::files {

namespace {

std::string not_regular_message(const std::string& shown, mode_t mode) {
    return shown + " is not a regular file: it is " + kind_of(mode);
}

[[noreturn]] void raise_too_large(const std::string& shown, std::size_t max_bytes) {
    err::value_error(shown + " is larger than " + std::to_string(max_bytes) + " bytes");
}

// Refuses what read_regular_file does not read, from the file's status.
void check_regular(const std::string& path, const std::string& shown, const struct stat& st,
                   std::size_t max_bytes) {
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        err::os_error(path);
    }
    if (!S_ISREG(st.st_mode)) err::value_error(not_regular_message(shown, st.st_mode));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) raise_too_large(shown, max_bytes);
}

}  // namespace

const char* kind_of(mode_t mode) {
    return S_ISREG(mode)    ? "a file"
           : S_ISDIR(mode)  ? "a folder"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISFIFO(mode) ? "a pipe"
           : S_ISSOCK(mode) ? "a socket"
                            : "not a file";
}

int open_regular(const std::string& path, const std::string& shown, std::size_t max_bytes,
                 struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) err::os_error(path);
    check_regular(path, shown, st, max_bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) err::os_error(path);
    try {
        if (::fstat(fd, &st) != 0) err::os_error(path);
        check_regular(path, shown, st, max_bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

namespace {

// Grows the bytes object `*data` to `size` bytes (its content kept).
void resize_bytes(py::object& data, std::size_t size) {
    PyObject* raw = data.release().ptr();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
    data = py::reinterpret_steal<py::object>(raw);
}

}  // namespace

void raise_if_out_of_memory(py::error_already_set& e, py::handle path) {
    if (!e.matches(PyExc_MemoryError)) return;
    err::raise_from(e, PyExc_MemoryError, shown_path(path) + " does not fit in memory");
}

namespace {

py::bytes read_whole(py::handle name, std::size_t max_bytes) {
    std::string path = py::bytes(imports::os().attr("fsencode")(name));
    std::string shown = shown_path(name);
    struct stat st{};
    int fd = open_regular(path, shown, max_bytes, st);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Room for one block more than the file's size, to notice a file that grew; read into the
    // bytes object itself, so that a large artifact is held once.
    constexpr std::size_t kBlock = 65536;
    std::size_t capacity = std::min(static_cast<std::size_t>(st.st_size), max_bytes) + kBlock;
    py::object data = py::reinterpret_steal<py::object>(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
    if (!data) throw py::error_already_set();
    std::size_t used = 0;
    for (;;) {
        if (used == capacity) {
            // The size is checked again while reading: the file may grow after the check, and
            // some files (those of /proc) tell no size at all.
            std::size_t grown = std::min(max_bytes + kBlock, capacity * 2);
            resize_bytes(data, grown);
            capacity = grown;
        }
        char* into = PyBytes_AS_STRING(data.ptr()) + used;
        std::size_t room = capacity - used;
        ssize_t n = 0;
        {
            py::gil_scoped_release unlocked;
            n = ::read(fd, into, room);
        }
        if (n < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                continue;
            }
            err::os_error(path);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > max_bytes) raise_too_large(shown, max_bytes);
    }
    resize_bytes(data, used);
    return py::reinterpret_steal<py::bytes>(data.release());
}

}  // namespace

py::bytes read_regular_file(py::handle name, std::size_t max_bytes) {
    try {
        return read_whole(name, max_bytes);
    } catch (py::error_already_set& e) {
        raise_if_out_of_memory(e, name);
        throw;
    }
}

py::str utf8_text(py::handle raw, py::handle path) {
    try {
        return raw.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        py::object start = e.value().attr("start");
        std::string line =
            std::to_string(raw.attr("count")(py::bytes("\n"), 0, start).cast<long long>() + 1);
        err::raise_from(
            e, PyExc_ValueError,
            shown_path(path) + " is not UTF-8 text at line " + line + ": " + err::message_of(e));
    }
}

py::object read_file(py::handle path, bool binary, std::size_t max_bytes) {
    py::bytes raw = read_regular_file(path, max_bytes);
    if (binary) return raw;
    py::str text = utf8_text(raw, path);
    // Line ends as text-mode reading gives them.
    if (!text.contains("\r")) return text;
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

std::optional<std::string> unusable_file(const std::string& path, std::size_t max_bytes) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        int follow_error = errno;
        if (auto link = broken_link(path, follow_error))
            return shown_path(py::str(path)) + " is " + *link;
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) return not_regular_message(shown_path(py::str(path)), st.st_mode);
    return unreadable_file(path, max_bytes);
}

std::optional<std::string> unreadable_file(const std::string& path, std::size_t max_bytes) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    std::string shown = shown_path(py::str(path));
    if (!S_ISREG(st.st_mode)) return not_regular_message(shown, st.st_mode);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        return shown + " is larger than " + std::to_string(max_bytes) + " bytes";
    }
    if (st.st_size > 0) return std::nullopt;
    // No size told: an empty file, or one of /proc that never ends. Only reading tells them apart.
    try {
        read_regular_file(py::str(path), std::min(max_bytes, kMaxTextBytes));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return err::message_of(e);
        // Unreadable for another reason (no permission): the reader meets it and says so itself.
        if (!e.matches(PyExc_OSError)) throw;
    }
    return std::nullopt;
}

}  // namespace kv::cli::utils::files
