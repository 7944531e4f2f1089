// Scoped silencing of standard output and capture of what a function prints. The module also
// holds the bridge's classes that are found by name: the function wrappers and the worker pools'
// frame (which pickles into worker processes), and the runner of child processes.
#include "cli/utils/functions.hpp"

#include <memory>

#include "py/child_processes.hpp"
#include "py/imports.hpp"
#include "py/processes.hpp"
#include "py/typing.hpp"
#include "py/wrappers.hpp"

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

py::object capture_output(py::object func) {
    auto run = [func](py::args args, py::kwargs kwargs) -> py::object {
        py::object sys = imports::sys();
        py::object buffer = imports::io().attr("StringIO")();
        sys.attr("stdout") = buffer;
        py::object result;
        try {
            result = func(*args, **kwargs);
        } catch (...) {
            sys.attr("stdout") = sys.attr("__stdout__");
            throw;
        }
        py::object printed = buffer.attr("getvalue")();
        // The stream the process started with comes back, whatever stood there before.
        sys.attr("stdout") = sys.attr("__stdout__");
        py::list items;
        items.append(printed);
        py::object iterator;
        try {
            iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
            if (!iterator) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            return py::make_tuple(printed, result);
        }
        for (auto item : py::reinterpret_borrow<py::iterator>(iterator)) items.append(item);
        return py::tuple(items);
    };
    return wrappers::make(run);
}

py::object child_runner() {
    return imports::module("kestrovan.cli.utils.functions").attr("_run_child");
}

void register_functions(py::module_& m) {
    wrappers::register_wrapper_class(m);
    processes::register_worker_frame(m);
    child_processes::register_child_runner(m);
    py::class_<SuppressStdoutScope>(m, "suppress_stdout")
        .def(py::init<>())
        .def("__enter__", [](SuppressStdoutScope& s) { s.enter(); })
        .def("__exit__", &SuppressStdoutScope::exit);
    // The wrapped function answers the printed text followed by what func returned (its items,
    // when that is iterable).
    m.def(
        "capture_output",
        [](typing::Callable func)
            -> typing::Named<"collections.abc.Callable[..., tuple[typing.Any, ...]]"> {
            return capture_output(func);
        },
        "func"_a);
}

}  // namespace kv::cli::utils::functions
