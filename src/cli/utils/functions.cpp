// Scoped silencing of standard output.
#include "cli/utils/functions.hpp"

#include <memory>

#include "py/imports.hpp"

namespace kv::cli::utils::functions {

namespace {

class SuppressStdoutScope {
public:
    void enter() {
        if (guard_) {
            PyErr_SetString(PyExc_RuntimeError, "suppress_stdout scope entered twice");
            throw py::error_already_set();
        }
        guard_ = std::make_unique<SuppressStdoutGuard>();
    }
    bool exit(py::args) {
        if (guard_) {
            std::unique_ptr<SuppressStdoutGuard> guard = std::move(guard_);
            guard->restore();
        }
        return false;
    }

private:
    std::unique_ptr<SuppressStdoutGuard> guard_;
};

}  // namespace

SuppressStdoutGuard::SuppressStdoutGuard() {
    py::object sys = imports::sys();
    previous_ = sys.attr("stdout");
    devnull_ = imports::builtins().attr("open")(imports::os().attr("devnull"), "w");
    sys.attr("stdout") = devnull_;
}

void SuppressStdoutGuard::restore() {
    if (restored_) return;
    restored_ = true;
    py::object sys = imports::sys();
    try {
        devnull_.attr("close")();
    } catch (...) {
        sys.attr("stdout") = previous_;
        throw;
    }
    sys.attr("stdout") = previous_;
}

SuppressStdoutGuard::~SuppressStdoutGuard() {
    try {
        restore();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring standard output");
    }
}

void register_functions(py::module_& m) {
    py::class_<SuppressStdoutScope>(m, "suppress_stdout")
        .def(py::init<>())
        .def("__enter__", [](SuppressStdoutScope& s) { s.enter(); })
        .def("__exit__", &SuppressStdoutScope::exit);
}

}  // namespace kv::cli::utils::functions
