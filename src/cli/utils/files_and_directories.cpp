// Bounded reads of regular files, JSON artifact files, path normalisation and the working-directory
// scope.
#include "cli/utils/files_and_directories.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::utils::files {

namespace {

[[noreturn]] void raise_os_error(const std::string& path) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

// The Python-level scope object behind `cd`: enter changes directory, exit changes back.
class CdScope {
  public:
    explicit CdScope(py::object newdir) : newdir_(std::move(newdir)) {}
    void enter() {
        if (guard_) err_twice();
        guard_ = std::make_unique<CdGuard>(newdir_);
    }
    bool exit(py::args) {
        if (guard_) {
            std::unique_ptr<CdGuard> guard = std::move(guard_);
            guard->restore();
        }
        return false;
    }

  private:
    [[noreturn]] static void err_twice() {
        PyErr_SetString(PyExc_RuntimeError, "cd scope entered twice");
        throw py::error_already_set();
    }
    py::object newdir_;
    std::unique_ptr<CdGuard> guard_;
};

}  // namespace

std::string shown_path(py::handle path) {
    return py::repr(imports::os().attr("fsdecode")(path)).cast<std::string>();
}

namespace {

// The whole content of an open file, which is closed on every path.
py::object read_and_close(py::object file) {
    py::object data;
    try {
        data = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return data;
}

std::string not_regular_message(const std::string& shown, mode_t mode) {
    const char* kind = S_ISCHR(mode)    ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISFIFO(mode) ? "a pipe"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a file";
    return shown + " is not a regular file: it is " + kind;
}

[[noreturn]] void raise_too_large(const std::string& shown, std::size_t max_bytes) {
    err::value_error(shown + " is larger than " + std::to_string(max_bytes) + " bytes");
}

// Refuses what read_regular_file does not read, from the file's status.
void check_regular(const std::string& path, const std::string& shown, const struct stat& st,
                   std::size_t max_bytes) {
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        raise_os_error(path);
    }
    if (!S_ISREG(st.st_mode)) err::value_error(not_regular_message(shown, st.st_mode));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) raise_too_large(shown, max_bytes);
}

// A descriptor for reading the regular file at `path`, checked before it is returned. The status
// is looked at before the open too, so that no device is ever opened (opening some has effects);
// the open itself never blocks (a pipe would wait for a writer) and the opened file is checked
// again, as the path may have changed in between.
int open_regular(const std::string& path, const std::string& shown, std::size_t max_bytes,
                 struct stat& st) {
    if (::stat(path.c_str(), &st) != 0) raise_os_error(path);
    check_regular(path, shown, st, max_bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) raise_os_error(path);
    try {
        if (::fstat(fd, &st) != 0) raise_os_error(path);
        check_regular(path, shown, st, max_bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// Grows the bytes object `*data` to `size` bytes (its content kept).
void resize_bytes(py::object& data, std::size_t size) {
    PyObject* raw = data.release().ptr();
    if (_PyBytes_Resize(&raw, static_cast<Py_ssize_t>(size)) != 0) throw py::error_already_set();
    data = py::reinterpret_steal<py::object>(raw);
}

}  // namespace

py::bytes read_regular_file(py::handle name, std::size_t max_bytes) {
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
            raise_os_error(path);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > max_bytes) raise_too_large(shown, max_bytes);
    }
    resize_bytes(data, used);
    return py::reinterpret_steal<py::bytes>(data.release());
}

py::str utf8_text(py::handle raw, py::handle path) {
    try {
        return raw.attr("decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        py::object start = e.value().attr("start");
        std::string line =
            std::to_string(raw.attr("count")(py::bytes("\n"), 0, start).cast<long long>() + 1);
        std::string message =
            shown_path(path) + " is not UTF-8 text at line " + line + ": " + err::message_of(e);
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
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

namespace {

// " at line L, column C" of a parser's mark (counted from 0), or nothing without one.
std::string at_mark(py::handle mark) {
    if (mark.is_none()) return "";
    return " at line " + std::to_string(mark.attr("line").cast<long long>() + 1) + ", column " +
           std::to_string(mark.attr("column").cast<long long>() + 1);
}

}  // namespace

py::object parse_yaml(py::handle reader, py::handle text, py::handle path) {
    try {
        return reader.attr("load")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(imports::ruamel_yaml().attr("YAMLError"))) throw;
        py::object error = e.value();
        py::object problem = py::getattr(error, "problem", py::none());
        std::string what;
        if (problem.is_none()) {
            // No place known: the parser's own words, on one line.
            what = str_of(py::str(" ").attr("join")(py::str(error).attr("split")()));
        } else {
            what = str_of(problem) + at_mark(py::getattr(error, "problem_mark", py::none()));
            py::object context = py::getattr(error, "context", py::none());
            if (!context.is_none())
                what += " (" + str_of(context) +
                        at_mark(py::getattr(error, "context_mark", py::none())) + ")";
        }
        std::string message = shown_path(path) + " is not valid YAML: " + what;
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

py::object load_orjson(py::handle path) {
    return imports::orjson().attr("loads")(read_regular_file(path, kMaxArtifactBytes));
}

void raise_json_error_with(const py::error_already_set& e, const std::string& prefix) {
    py::object original = e.value();
    py::handle type = py::type::handle_of(original);
    py::object error =
        type(prefix + str_of(original.attr("msg")), original.attr("doc"), original.attr("pos"));
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

std::optional<std::string> special_file(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return std::nullopt;
    return not_regular_message(shown_path(py::str(path)), st.st_mode);
}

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

void write_text_atomic(const std::string& path, const std::string& text,
                       const std::string& temp_tag) {
    namespace fs = std::filesystem;
    fs::path target = link_target(path);
    fs::path dir = folder_of(target);
    std::string tmpl = (dir / (temporary_stem(target, temp_tag) + "XXXXXX")).string();
    std::unique_ptr<char[]> name(new char[tmpl.size() + 1]);
    std::copy(tmpl.begin(), tmpl.end(), name.get());
    name[tmpl.size()] = '\0';

    int fd = ::mkstemp(name.get());
    if (fd < 0) {
        // Report the file the caller named, as opening it would have.
        if (errno == ENOENT) raise_os_error(path);
        raise_os_error(name.get());
    }
    std::string tmp_path(name.get());
    auto fail = [&](const std::string& which) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp_path.c_str());
        errno = saved;
        raise_os_error(which);
    };
    mode_t mode = 0644;
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) fail(tmp_path);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(tmp_path);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail(tmp_path);
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmp_path.c_str());
        errno = saved;
        raise_os_error(tmp_path);
    }
    if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp_path.c_str());
        errno = saved;
        raise_os_error(path);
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

void save_orjson(py::handle path, py::handle contents) {
    // Serialise first: a value orjson refuses leaves the existing file untouched.
    py::bytes encoded = imports::orjson().attr("dumps")(contents);
    // The file-system form of the name: bytes and path objects name files as well as text does,
    // and a name that is no valid UTF-8 reaches the system unchanged.
    std::string target = py::bytes(imports::os().attr("fsencode")(path));
    write_text_atomic(target, encoded);
}

std::string join(py::handle a, py::handle b) {
    return py::str(imports::os_path().attr("join")(a, b));
}

std::string join(const std::string& a, const std::string& b) {
    return py::str(imports::os_path().attr("join")(a, b));
}

std::string adjust_path(const std::string& path) {
    py::object os_path = imports::os_path();
    return py::str(os_path.attr("abspath")(os_path.attr("expanduser")(path)));
}

std::string escape_path_for_os(const std::string& path) { return path; }

bool is_file(const std::string& path) {
    return imports::os_path().attr("isfile")(path).cast<bool>();
}

void remove_if_exists(const std::string& path) {
    if (imports::os_path().attr("lexists")(path).cast<bool>()) imports::os().attr("remove")(path);
}

int wait_for_flock(int fd, int operation) {
    for (;;) {
        int rc = 0;
        int saved = 0;
        {
            // Another process may hold the lock for a while: let other Python threads run.
            py::gil_scoped_release unlocked;
            rc = ::flock(fd, operation);
            saved = errno;
        }
        if (rc == 0) return 0;
        if (saved != EINTR) return saved;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

ExclusiveFileLock::ExclusiveFileLock(const std::string& path, std::size_t max_bytes) {
    std::string shown = shown_path(py::str(path));
    for (;;) {
        struct stat held{};
        int fd = open_regular(path, shown, max_bytes, held);
        int failure = 0;
        try {
            failure = wait_for_flock(fd, LOCK_EX);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (failure != 0) {
            ::close(fd);
            errno = failure;
            raise_os_error(path);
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

CdGuard::CdGuard(py::object newdir) {
    py::object os = imports::os();
    previous_ = os.attr("getcwd")();
    os.attr("chdir")(newdir);
}

void CdGuard::restore() {
    if (restored_) return;
    restored_ = true;
    imports::os().attr("chdir")(previous_);
}

CdGuard::~CdGuard() {
    // A destructor must not throw: a failure to go back is reported as unraisable.
    try {
        restore();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the working directory");
    }
}

// --- wrappers that undo a function's changes to a file or a directory tree -----------------------

namespace {

bool exists(py::handle path) { return imports::os_path().attr("exists")(path).cast<bool>(); }

// Text as the platform's default text reading gives it (universal line ends).
py::object read_default_text(py::handle path) {
    return read_and_close(imports::builtins().attr("open")(path, "r"));
}

void write_default_text(py::handle path, py::handle text) {
    py::object file = imports::builtins().attr("open")(path, "w");
    try {
        file.attr("write")(text);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

void put_file_back(py::handle path, const py::object& remembered) {
    // A file the function removed stays removed; one that did not exist before is left as it is.
    if (!exists(path) || remembered.is_none()) return;
    if (read_default_text(path).equal(remembered)) return;
    write_default_text(path, remembered);
}

// The tree is emptied and refilled in place rather than replaced, so that a working directory
// inside it (`preserve_directory_state(".")`) still names the restored tree afterwards, and a
// preserved link to a directory stays a link.
void restore_tree(const std::string& tree, const std::string& backup) {
    py::object shutil = imports::shutil();
    py::object os = imports::os();
    py::object os_path = imports::os_path();
    bool in_place = os_path.attr("isdir")(tree).cast<bool>();
    if (in_place) {
        for (auto entry : py::list(os.attr("listdir")(tree))) {
            py::object path = os_path.attr("join")(tree, entry);
            bool folder = os_path.attr("isdir")(path).cast<bool>() &&
                          !os_path.attr("islink")(path).cast<bool>();
            if (folder)
                shutil.attr("rmtree")(path);
            else
                os.attr("remove")(path);
        }
    } else if (os_path.attr("lexists")(tree).cast<bool>()) {
        // A file or a link the function left in the tree's place goes; a removed tree comes back.
        os.attr("remove")(tree);
    }
    shutil.attr("copytree")(backup, tree, "dirs_exist_ok"_a = in_place);
    shutil.attr("rmtree")(backup);
}

// The tree's absolute path and its backup path beside it. The parent is taken of the absolute,
// normalised path: the text before the last separator of "tree/" or "." lies inside the tree, and
// a backup there would be deleted with it. The root has no parent outside itself.
std::pair<std::string, std::string> tree_and_backup(py::handle source_dir) {
    py::object os_path = imports::os_path();
    std::string tree = py::str(os_path.attr("abspath")(source_dir));
    py::object parent = os_path.attr("dirname")(tree);
    if (py::str(parent).cast<std::string>() == tree)
        err::value_error("A directory without a parent cannot be backed up beside itself: " + tree);
    long long moment = imports::time().attr("time_ns")().cast<long long>();
    std::string backup =
        py::str(os_path.attr("join")(parent, "kestrovan_backup_" + std::to_string(moment)));
    return {tree, backup};
}

}  // namespace

py::object preserve_file_state(py::object file_path) {
    return py::cpp_function([file_path](py::object func) -> py::object {
        auto run = [file_path, func](py::args args, py::kwargs kwargs) -> py::object {
            py::object remembered = exists(file_path) ? read_default_text(file_path) : py::none();
            return wrappers::call_then_undo(func, args, kwargs,
                                            [&] { put_file_back(file_path, remembered); });
        };
        return wrappers::make(run, func);
    });
}

py::object preserve_directory_state(py::object source_dir) {
    return py::cpp_function([source_dir](py::object func) -> py::object {
        auto run = [source_dir, func](py::args args, py::kwargs kwargs) -> py::object {
            auto [tree, backup] = tree_and_backup(source_dir);
            imports::shutil().attr("copytree")(tree, backup);
            return wrappers::call_then_undo(func, args, kwargs,
                                            [&] { restore_tree(tree, backup); });
        };
        return wrappers::make(run, func);
    });
}

void register_files_and_directories(py::module_& m) {
    m.def("load_orjson", &load_orjson, "path"_a);
    m.def("save_orjson", &save_orjson, "path"_a, "contents"_a);
    m.def("adjust_path", &adjust_path, "path"_a);
    m.def("escape_path_for_os", &escape_path_for_os, "path"_a);
    m.def("preserve_file_state", &preserve_file_state, "file_path"_a);
    m.def("preserve_directory_state", &preserve_directory_state, "source_dir"_a);
    py::class_<CdScope>(m, "cd")
        .def(py::init<py::object>(), "newdir"_a)
        .def("__enter__", [](CdScope& s) { s.enter(); })
        .def("__exit__", &CdScope::exit);
}

}  // namespace kv::cli::utils::files
