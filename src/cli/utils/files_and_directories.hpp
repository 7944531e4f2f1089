// JSON artifact files, path normalisation and the working-directory scope
// (kestrovan.cli.utils.files_and_directories).
#pragma once

#include <cstddef>
#include <string>

#include "py/common.hpp"

namespace kv::cli::utils::files {

// The whole content of a file: bytes when `binary`, else UTF-8 text. The file is closed on every
// path.
py::object read_file(py::handle path, bool binary);
// Parse a whole JSON file with orjson.
py::object load_orjson(py::handle path);
// Write compact JSON; serialises first, then replaces the file atomically (same folder, mode kept).
void save_orjson(py::handle path, py::handle contents);
// Write `text` to `path` through a temporary file in the same folder renamed over it, keeping the
// original file's mode: a failure leaves the original intact. A link is followed, not replaced.
// The temporary file is named "." + the file's name + "." + `temp_tag` + six random letters or
// digits.
void write_text_atomic(const std::string& path, const std::string& text,
                       const std::string& temp_tag = "");
// Remove the temporary files that write_text_atomic(path, …, temp_tag) left beside the file when
// its process was killed in its write window: only regular files whose names have exactly that
// form, for a non-empty tag. Hold the file's lock meanwhile, so no live writer's file is taken.
void remove_temporary_leftovers(const std::string& path, const std::string& temp_tag);
// The whole content of a regular file of at most `max_bytes` bytes. Anything else (a directory, a
// device such as /dev/zero, a pipe) or a larger file is refused with ValueError before it is read,
// so that odd input can neither block nor exhaust memory.
py::bytes read_regular_file(py::handle path, std::size_t max_bytes);
// os.path.join of two path parts, as text.
std::string join(py::handle a, py::handle b);
std::string join(const std::string& a, const std::string& b);
// "~" expanded, made absolute against the working directory, normalised.
std::string adjust_path(const std::string& path);
std::string escape_path_for_os(const std::string& path);
// Whether `path` names a regular file, or a link to one (os.path.isfile).
bool is_file(const std::string& path);
// Remove the file or link at `path` when there is one (os.remove).
void remove_if_exists(const std::string& path);

// flock(fd, operation), waiting as long as another process holds the lock, with the GIL released
// meanwhile. A signal that interrupts the wait goes to its Python handler, which may stop the wait
// by raising (Ctrl-C). Returns 0 once the lock is held, otherwise the errno of the failure.
int wait_for_flock(int fd, int operation);

// An exclusive lock (flock) on an existing file, held for the guard's life, for a
// read-change-write of that file. Nothing is created beside the file. Because a file rewritten
// through write_text_atomic is a new file after the rename, the lock is re-taken when the path
// names another file by the time it is granted: the writer that renames under the lock and the
// caller that waited for it end up agreeing on one file.
class ExclusiveFileLock {
  public:
    explicit ExclusiveFileLock(const std::string& path);
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  private:
    int fd_ = -1;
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
