// Backups: wrappers that undo a function's changes to one file's text or to a whole directory
// tree, also when the function raises.
#include <string>
#include <utility>

#include "cli/utils/files_and_directories/internal.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/wrappers.hpp"

namespace kv::cli::utils::files {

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

}  // namespace kv::cli::utils::files
