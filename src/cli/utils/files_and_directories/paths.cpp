// Paths as the program joins, normalises, shows, tests and removes them, and the working-directory
// scope.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/utils/files_and_directories/internal.hpp"
#include "py/imports.hpp"

namespace kv::cli::utils::files {

std::string shown_path(py::handle path) {
    return py::repr(imports::os().attr("fsdecode")(path)).cast<std::string>();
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

std::string real_path(py::handle path) {
    return py::str(imports::os_path().attr("realpath")(path));
}

bool lies_within(py::handle path, const std::string& real_root) {
    std::string real = real_path(path);
    return real == real_root || real.starts_with(real_root == "/" ? real_root : real_root + "/");
}

bool is_file(const std::string& path) {
    return imports::os_path().attr("isfile")(path).cast<bool>();
}

void remove_if_exists(const std::string& path) {
    if (imports::os_path().attr("lexists")(path).cast<bool>()) imports::os().attr("remove")(path);
}

std::optional<std::string> broken_link(const std::string& path, int follow_error) {
    struct stat seen{};
    if (::lstat(path.c_str(), &seen) != 0 || !S_ISLNK(seen.st_mode)) return std::nullopt;
    py::object points_to = imports::os().attr("readlink")(path);
    std::string why = follow_error == ENOENT || follow_error == ENOTDIR
                          ? std::string("does not exist")
                          : "cannot be followed (" + std::string(std::strerror(follow_error)) + ")";
    return "a symbolic link to " + shown_path(points_to) + ", which " + why;
}

namespace {

// The folder `folder`, or the nearest one above it, that stands; or why none can stand there (a
// part of the path is something else than a folder, or a link that cannot be followed).
struct Standing {
    std::string folder;
    std::optional<std::string> refusal;
};

Standing nearest_folder(const std::string& folder) {
    std::string path = folder;
    auto named = [&](const std::string& what) {
        return path == folder ? "it is " + what : shown_path(py::str(path)) + " is " + what;
    };
    for (;;) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return {path, named("not a folder")};
            return {path, std::nullopt};
        }
        int follow_error = errno;
        // A link that leads nowhere: no folder can be made in its place, nor through it.
        if (auto link = broken_link(path, follow_error)) return {path, named(*link)};
        // Missing (it would be made) or below something that is no folder: the folder above tells.
        if (follow_error != ENOENT && follow_error != ENOTDIR)
            return {path, std::string(std::strerror(follow_error))};
        auto slash = path.find_last_not_of('/');
        slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
        if (slash == std::string::npos) return {"", std::nullopt};
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

}  // namespace

std::optional<std::string> misplaced_folder(const std::string& folder) {
    return nearest_folder(folder).refusal;
}

std::optional<std::string> unusable_folder(const std::string& folder) {
    Standing found = nearest_folder(folder);
    if (found.refusal || found.folder.empty()) return found.refusal;
    if (::access(found.folder.c_str(), W_OK | X_OK) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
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

}  // namespace kv::cli::utils::files
