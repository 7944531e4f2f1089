// What the source files of kestrovan.cli.utils.files_and_directories share: the checked opening of
// a file for reading, which bounded reads and the file lock both use, and the mode of a new file.
// Not for callers outside the module: they include cli/utils/files_and_directories.hpp.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "cli/utils/files_and_directories.hpp"
#include "py/common.hpp"

namespace kv::cli::utils::files {

// A descriptor for reading the regular file at `path`, checked before it is returned (reads.cpp).
// The status is looked at before the open too, so that no device is ever opened (opening some has
// effects); the open itself never blocks (a pipe would wait for a writer) and the opened file is
// checked again, as the path may have changed in between.
int open_regular(const std::string& path, const std::string& shown, std::size_t max_bytes,
                 struct stat& st);

// The mode a file newly created by open() gets: 0666 less the process's umask (writes.cpp).
mode_t new_file_mode();

// What stands at `path` when it is a symbolic link that cannot be followed, where following it
// failed with `follow_error` (paths.cpp): "a symbolic link to '<where it points>', which does not
// exist" (or why else it cannot be followed). Nothing for anything else.
std::optional<std::string> broken_link(const std::string& path, int follow_error);

}  // namespace kv::cli::utils::files
