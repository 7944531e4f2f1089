// Files and directories (kestrovan.cli.utils.files_and_directories): bounded reads, atomic writes,
// JSON artifact files, file locks, backups, private temporary folders, path helpers and the
// working-directory scope.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "py/bounded_stop.hpp"
#include "py/common.hpp"

namespace kv::cli::utils::files {

// The largest file the program reads, by kind. Each keeps odd input (a huge or endless file) from
// exhausting memory or time, well above what the files of a real project hold: dbt's artifacts
// grow with the project (hundreds of megabytes on the largest); YAML that dbt users write stays
// small, and parsing it takes about a second per megabyte; any other text (compiled SQL, an event
// file) sits between.
inline constexpr std::size_t kMaxArtifactBytes = std::size_t{2} << 30;
inline constexpr std::size_t kMaxYamlBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;

// The whole content of a regular file of at most `max_bytes` bytes, the one way the program reads
// a file. Opened without blocking and checked on the opened descriptor before anything is read: a
// directory fails as opening it would (IsADirectoryError); anything else that is no regular file
// (a device such as /dev/zero, a pipe, a socket) and a larger file are refused with ValueError
// naming the path. The limit holds while reading too, for a file that grows or whose size the
// system does not know. A file that does not fit in memory is a MemoryError naming it.
py::bytes read_regular_file(py::handle path, std::size_t max_bytes);
// The whole content of a file through read_regular_file: bytes when `binary`, else UTF-8 text with
// line ends as text-mode reading gives them; text that is not UTF-8 is refused naming the file.
py::object read_file(py::handle path, bool binary, std::size_t max_bytes = kMaxTextBytes);
// `raw` (the bytes of the file at `path`) decoded as UTF-8; ValueError naming the file otherwise.
py::str utf8_text(py::handle raw, py::handle path);
// A ruamel.yaml round-trip reader and writer (comments and key order kept) of its own, for one read
// or write: mappings indented 2, sequences 4 with the dash at 2. Never shared: the object keeps the
// document in hand, so threads sharing one mix their documents up.
py::object new_yaml();
// Parse YAML `text` read from `path` with `reader` (a ruamel.yaml YAML object). A syntax error is
// raised as ValueError on one line naming the file, the place and the problem (the parser's own
// error chained to it).
py::object parse_yaml(py::handle reader, py::handle text, py::handle path);
// The MemoryError `e` raised again naming `path` ("… does not fit in memory"), chained to it;
// nothing for any other error.
void raise_if_out_of_memory(py::error_already_set& e, py::handle path);
// Parse a whole JSON file (a dbt artifact) with orjson; a document too large for memory once
// parsed is a MemoryError naming the file.
py::object load_orjson(py::handle path);
// Raise the JSON syntax error `e` (json's or orjson's) again, of the same type and at the same
// place, with `prefix` before its message.
[[noreturn]] void raise_json_error_with(const py::error_already_set& e, const std::string& prefix);
// A path as messages show it: quoted, whatever form (text, bytes, path object) it came in.
std::string shown_path(py::handle path);
// What a write does with a symbolic link under the name it writes. A file of the user's own
// (a profile, a schema file) kept elsewhere through a link is the file the user means: the link is
// followed and the file it points to replaced. An output of the program's own in a folder it
// writes into (an artifact in the target folder) never goes where a link there points: the link
// itself is replaced by the new file, which gets a new file's mode.
enum class AtLink { Follow, Replace };
// Write compact JSON; serialises first, then replaces the file atomically (same folder, mode kept).
void save_orjson(py::handle path, py::handle contents, AtLink at_link = AtLink::Follow);
// Write `text` to `path` through a temporary file in the same folder renamed over it, keeping the
// original file's mode: a failure leaves the original intact and raises the OSError naming `path`
// (never the temporary file, which is gone). A link is followed or replaced as `at_link` says. The
// temporary file is named "." + the file's name + "." + `temp_tag` + six random letters or digits.
void write_text_atomic(const std::string& path, const std::string& text,
                       const std::string& temp_tag = "", AtLink at_link = AtLink::Follow);
// Remove the temporary files that write_text_atomic(path, …, temp_tag) left beside the file when
// its process was killed in its write window: only regular files whose names have exactly that
// form, for a non-empty tag. Hold the file's lock meanwhile, so no live writer's file is taken.
void remove_temporary_leftovers(const std::string& path, const std::string& temp_tag);
// Why a reader cannot take the file at `path` whole within `max_bytes` (a link is followed): it
// names a pipe, a device or a socket, which would block a reader or never end, or a larger file.
// A file that tells no size (those of /proc) is counted by read_regular_file, up to
// kMaxTextBytes at most. Nothing for a regular file within the limit, a directory or a path that
// names nothing. `max_bytes` kNoLimit checks the kind alone (and counts the files of no size).
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
std::optional<std::string> unreadable_file(const std::string& path, std::size_t max_bytes);
// The same for a file that must be one where it stands: a folder, and a symbolic link that leads
// nowhere ("'…' is a symbolic link to '…', which does not exist"), are refused too. Nothing for a
// path that names nothing.
std::optional<std::string> unusable_file(const std::string& path, std::size_t max_bytes);
// What an entry of status `mode` (as lstat gives it) is, as messages name it: "a file", "a folder",
// "a symbolic link", "a pipe", "a socket", "a character device" or "a block device".
const char* kind_of(mode_t mode);
// os.path.join of two path parts, as text.
std::string join(py::handle a, py::handle b);
std::string join(const std::string& a, const std::string& b);
// "~" expanded, made absolute against the working directory, normalised.
std::string adjust_path(const std::string& path);
std::string escape_path_for_os(const std::string& path);
// `path` with every link in it followed, absolute and normalised (os.path.realpath).
std::string real_path(py::handle path);
// Whether `path`, once every link in it is followed, lies inside (or is) `real_root`, a path
// whose links are followed already (real_path's).
bool lies_within(py::handle path, const std::string& real_root);
// Whether `path` names a regular file, or a link to one (os.path.isfile).
bool is_file(const std::string& path);
// Remove the file or link at `path` when there is one (os.remove).
void remove_if_exists(const std::string& path);
// Why files could not be made in `folder`, which is made (with its parents) when missing: a part
// of the path names something other than a folder ("'/dev/null' is not a folder"), the folder
// itself is none ("it is not a folder"), a name is longer than the system takes, or the folder
// cannot be written into (its file system read-only, no permission). Nothing when it can.
std::optional<std::string> unusable_folder(const std::string& folder);
// The same without the test of writing: why no folder can stand at `folder`, which may be missing
// ("it is not a folder", "'/x' is not a folder", "it is a symbolic link to '/y', which does not
// exist"). Nothing for a folder, a link to one, or a path where one could be made.
std::optional<std::string> misplaced_folder(const std::string& folder);
// Whether `error` is the OSError of a write that found no room: a full disk (ENOSPC) or an
// exhausted quota (EDQUOT).
bool is_full_disk(py::handle error);
// The OSError of a write that found no room (errno `code`), naming `path`, as Python words it:
// "[Errno 28] No space left on device: '<path>'".
py::object no_room_error(int code, py::handle path);
// The errno with which the file system of `folder` refuses room for `bytes` more bytes now
// (ENOSPC, or EDQUOT for an exhausted quota), found by taking that room for a file of this
// process's own that has no name (O_TMPFILE) and goes at once, a killed process's too. Nothing
// when there is room, or where that cannot be told (no such folder, no permission, a file system
// without such files).
std::optional<int> no_room_for(const std::string& folder, std::size_t bytes);

// flock(fd, operation) on the file `path` names, waiting as long as another process holds the
// lock, with the GIL released meanwhile. A signal that interrupts the wait goes to its Python
// handler, which may stop the wait by raising (Ctrl-C). Returns once the lock is held; a failure
// raises the OSError of its errno, naming `path`.
void wait_for_flock(int fd, int operation, const std::string& path);

// An exclusive lock (flock) on an existing file, held for the guard's life, for a
// read-change-write of that file. Nothing is created beside the file. Because a file rewritten
// through write_text_atomic is a new file after the rename, the lock is re-taken when the path
// names another file by the time it is granted: the writer that renames under the lock and the
// caller that waited for it end up agreeing on one file.
class ExclusiveFileLock {
  public:
    // The file is opened and checked as read_regular_file does before it is locked: a pipe or a
    // device is refused at once instead of blocking the open.
    ExclusiveFileLock(const std::string& path, std::size_t max_bytes);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  private:
    int fd_ = -1;
};

// The ownership test of what a run leaves while it works (a private folder or file, a temporary
// macro's mark): the owner takes an flock on the entry when it makes it and holds it for its life,
// and the kernel lets the lock go when the owner ends in any way, kill -9 included. So an entry
// whose lock can be taken is one whose owner is gone, and what it stands for is left over; a live
// run's entry is never taken, whatever its process id (another process namespace may share it).
//
// The entry at `path` locked (exclusively) for the guard's life when its owner is gone: one of this
// user's, a folder when `folder`, else a regular file, never a link; looked at before it is opened
// (no device is opened) and opened without blocking (it may have become a pipe meanwhile); its lock
// taken at once; and still the entry that `path` names once locked (not removed and made anew in
// between). owner_gone() is false for anything else.
class LeftoverLock {
  public:
    LeftoverLock(const std::string& path, bool folder);
    ~LeftoverLock();
    LeftoverLock(const LeftoverLock&) = delete;
    LeftoverLock& operator=(const LeftoverLock&) = delete;

    bool owner_gone() const { return fd_ >= 0; }
    // The locked entry, open for reading.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// A folder of this process's own in the system's temporary folder, for the guard's life: made by
// mkdtemp (mode 0700, as it may hold credentials or copies of installed packages), named `prefix`
// + this process's id + "-" + six letters or digits, and locked (flock) while it lives, so that a
// later run can tell a folder left by a killed process from a live one. Removed with its contents
// when the guard ends, on every way out; that runs no Python code, so a stop signal cannot cut it
// short. A stopped process ended by force removes it too.
class PrivateFolder {
  public:
    explicit PrivateFolder(const std::string& prefix);
    // One whose path is at most `longest_path` bytes long, for files whose paths the system
    // bounds (sockets, for `what_for`): in the system's temporary folder when its path leaves room,
    // else in the first of the platform's own (/tmp, /var/tmp, /usr/tmp) that does and can be
    // written into. When none can, OSError says so, naming the setting that chose the system's
    // folder (TMPDIR), that folder's length and the most it may be.
    PrivateFolder(const std::string& prefix, std::size_t longest_path, const std::string& what_for);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return path_; }

    // Removes the folders named with `prefix` that killed runs left in any temporary folder a
    // private folder may go in: those of this user whose process is gone and whose lock nobody
    // holds. A live run's folder is never taken, whatever its process id: its lock is held.
    static void remove_leftovers(const std::string& prefix);

  private:
    // Makes and locks the folder of mkdtemp's `pattern`; false, with errno set, when mkdtemp
    // cannot.
    bool make(const std::string& pattern);
    void remove();

    std::string path_;
    int fd_ = -1;
    std::optional<stop_signals::AtForcedEnd> at_forced_end_;
};

// A file of this process's own in `folder`, in which an output is built whole before it takes its
// name: made exclusively by mkstemp (mode 0600 until it is published), named `prefix` + this
// process's id + "-" + six letters or digits, and locked (flock) while it lives, so that a later
// run can tell a file left by a killed process from a live one, as for PrivateFolder. Removed when
// the guard ends unless it was published, on every way out; that runs no Python code, so a stop
// signal cannot cut it short. A stopped process ended by force removes it too.
class PrivateFile {
  public:
    PrivateFile(const std::string& folder, const std::string& prefix);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    const std::string& path() const { return path_; }

    // Gives the file the mode of a newly created one and renames it over `target`, in the same
    // folder: `target` names the earlier file or this whole one, never a part. The file is then no
    // longer the guard's. A failure raises the OSError naming the file that could not be changed,
    // and the file is removed.
    void publish(const std::string& target);

    // Removes the files in `folder` named with `prefix` that killed runs left: those of this user
    // whose process is gone and whose lock nobody holds; a live run's file stays.
    static void remove_leftovers(const std::string& folder, const std::string& prefix);

  private:
    void remove();

    std::string path_;
    int fd_ = -1;
    std::optional<stop_signals::AtForcedEnd> at_forced_end_;
};

// Scoped working directory: enters `newdir`, goes back on every exit.
class CdGuard {
  public:
    explicit CdGuard(py::object newdir);
    ~CdGuard();
    // Go back now, raising when the remembered directory cannot be entered again.
    void restore();
    CdGuard(const CdGuard&) = delete;
    CdGuard& operator=(const CdGuard&) = delete;

  private:
    py::object previous_;
    bool restored_ = false;
};

// Wrapper factories: the wrapped function's changes to one file's text, or to a whole directory
// tree (through a backup beside it), are undone after the call, also when the function raises.
py::object preserve_file_state(py::object file_path);
py::object preserve_directory_state(py::object source_dir);

void register_files_and_directories(py::module_& m);

}  // namespace kv::cli::utils::files
