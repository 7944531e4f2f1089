// The command-line application, kestrovan.cli.main: its registration. The command table, the
// bodies and the application built from them live in src/cli/main/.
#include "cli/main.hpp"

#include <string>

#include "cli/main/internal.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"

namespace kv::cli::main {

namespace {

// The exception that SIGTERM raises: a BaseException, so that no `except Exception` swallows it.
py::object new_terminated_type() {
    std::string name = std::string(kModule) + ".Terminated";
    PyObject* type = PyErr_NewExceptionWithDoc(
        name.c_str(), "The process received SIGTERM: it stops after its clean-up.",
        PyExc_BaseException, nullptr);
    if (type == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(type);
}

}  // namespace

void register_main(py::module_& m) {
    m.attr("__version__") = VERSION;
    py::class_<Command>(m, "Command", py::dynamic_attr())
        .def_readwrite("body", &Command::body)
        .def("__call__",
             [](const Command& c, py::KWArgs<hints::Anything> kwargs) -> hints::As<py::none> {
                 check_arguments(c.params, kwargs);
                 return c.body(**kwargs);
             });
    m.def("print_result", hints::typed<void(hints::CommandResult)>(&print_result), "result"_a);
    py::object terminated = new_terminated_type();
    m.attr("Terminated") = terminated;
    stop_signals::set_terminated_type(terminated);
    py::class_<stop_signals::StartingWorkers>(m, "_StartingWorkers")
        .def(py::init<>())
        .def("__enter__", &stop_signals::StartingWorkers::enter)
        .def("__exit__", &stop_signals::StartingWorkers::exit);
    m.def("run_program", hints::typed<void(hints::Text)>(&run_program),
          "prog_name"_a = "kestrovan");
    make_runnable(m);
    // The application (and with it typer and the log handlers) comes up when first asked for.
    m.def("__getattr__", [](py::str name) -> py::object {
        py::module_ self = py::reinterpret_borrow<py::module_>(imports::module(kModule));
        // The sub-command callables and `main` are made together with the application.
        // The module's own dict is asked: hasattr would call this function again.
        py::dict members = self.attr("__dict__");
        // Only a name the application provides builds it: a lookup of anything else (stub
        // generators, vars() loops, hasattr probes) must not add members while a caller iterates.
        if (!members.contains("_app_built") && is_app_member(name)) {
            self.attr("_app_built") = true;
            self.attr("app") = build_app(self);
            if (members.contains(name)) return members[name];
        }
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModule,
                     name.ptr());
        throw py::error_already_set();
    });
}

}  // namespace kv::cli::main
