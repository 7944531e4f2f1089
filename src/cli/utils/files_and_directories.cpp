// The registration of kestrovan.cli.utils.files_and_directories and the Python scope behind `cd`;
// the module's functions are defined by concern in src/cli/utils/files_and_directories/.
#include "cli/utils/files_and_directories.hpp"

#include <memory>
#include <utility>

#include "py/typing.hpp"

namespace kv::cli::utils::files {

namespace {

// The Python-level scope object behind `cd`: enter changes directory, exit changes back.
class CdScope {
  public:
    explicit CdScope(typing::PathLike newdir) : newdir_(std::move(newdir)) {}
    void enter() {
        // A second enter before exit raises instead of replacing the guard, which would lose the
        // directory the first enter remembered.
        if (guard_) err_twice();
        // The guard changes into the directory as it is made and remembers the one to go back to.
        guard_ = std::make_unique<CdGuard>(newdir_);
    }
    bool exit(py::args) {
        if (guard_) {
            // The guard is taken out of the member before restoring, so the scope is empty again
            // even when restore raises, and the same scope can be entered anew afterwards.
            std::unique_ptr<CdGuard> guard = std::move(guard_);
            guard->restore();
        }
        // False lets any exception from the with block go on; an exit without an enter changes
        // nothing.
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

void register_files_and_directories(py::module_& m) {
    using typing::Decorator;
    using typing::PathLike;
    m.def("load_orjson", [](PathLike path) -> py::object { return load_orjson(path); }, "path"_a);
    m.def(
        "save_orjson", [](PathLike path, py::object contents) { save_orjson(path, contents); },
        "path"_a, "contents"_a);
    m.def("adjust_path", &adjust_path, "path"_a);
    m.def("escape_path_for_os", &escape_path_for_os, "path"_a);
    m.def(
        "preserve_file_state",
        [](PathLike file_path) -> Decorator { return preserve_file_state(file_path); },
        "file_path"_a);
    m.def(
        "preserve_directory_state",
        [](PathLike source_dir) -> Decorator { return preserve_directory_state(source_dir); },
        "source_dir"_a);
    // The with statement calls enter and exit in turn; the scope does nothing until entered.
    py::class_<CdScope>(m, "cd")
        .def(py::init<PathLike>(), "newdir"_a)
        .def("__enter__", [](CdScope& s) { s.enter(); })
        .def("__exit__", &CdScope::exit);
}

}  // namespace kv::cli::utils::files
