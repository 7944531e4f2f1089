// Stopping on SIGINT and SIGTERM: handlers that raise through the Python stack and remember the
// signal for the checks after code that may swallow the exception.
#include "py/signals.hpp"

#include <csignal>

#include "py/imports.hpp"

namespace kv::stop_signals {

namespace {

// Python runs signal handlers on the main thread only, between bytecodes: no locking needed.
int g_pending = 0;
int g_deferrals = 0;

[[noreturn]] void raise_for(int signum) {
    if (signum == SIGTERM) {
        py::object type = terminated_type();
        PyErr_SetObject(type.ptr(), type("terminated by SIGTERM").ptr());
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    throw py::error_already_set();
}

void on_signal(int signum, py::object /*frame*/) {
    // A second signal while the first one's exception is on its way out would cut the clean-up
    // short: only the first one raises.
    if (g_pending != 0) return;
    g_pending = signum;
    if (g_deferrals == 0) raise_for(signum);
}

py::object handler() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::object(py::cpp_function(&on_signal)); })
        .get_stored();
}

bool on_main_thread() {
    py::object threading = imports::module("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

py::object terminated_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            PyObject* type = PyErr_NewExceptionWithDoc(
                "kestrovan.cli.main.Terminated",
                "The process received SIGTERM: it stops after its clean-up.", PyExc_BaseException,
                nullptr);
            if (type == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(type);
        })
        .get_stored();
}

Handlers::Handlers() {
    if (!on_main_thread()) return;
    py::object signal = imports::module("signal");
    g_pending = 0;
    previous_int_ = signal.attr("signal")(SIGINT, handler());
    previous_term_ = signal.attr("signal")(SIGTERM, handler());
}

Handlers::~Handlers() {
    if (!previous_int_ && !previous_term_) return;
    try {
        py::object signal = imports::module("signal");
        // getsignal gives None for a handler not installed from Python: the default then.
        signal.attr("signal")(SIGINT,
                              previous_int_.is_none() ? signal.attr("SIG_DFL") : previous_int_);
        signal.attr("signal")(SIGTERM,
                              previous_term_.is_none() ? signal.attr("SIG_DFL") : previous_term_);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the signal handlers");
    }
}

int pending() { return g_pending; }

void raise_if_pending() {
    if (g_pending != 0 && g_deferrals == 0) raise_for(g_pending);
}

Deferral::Deferral() { ++g_deferrals; }
Deferral::~Deferral() { --g_deferrals; }

bool is_stop_request(py::handle exception) {
    if (!PyObject_IsInstance(exception.ptr(), PyExc_Exception)) return true;
    // A pool worker is told to stop by an exception of the pool library's own; it must not be
    // taken for a failed dbt run. The library is only asked about when it is already loaded.
    py::object modules = imports::sys().attr("modules");
    if (!modules.contains("mpire.exception")) return false;
    py::object mpire = modules["mpire.exception"];
    for (const char* name : {"StopWorker", "InterruptWorker"}) {
        if (py::hasattr(mpire, name) && py::isinstance(exception, mpire.attr(name))) return true;
    }
    return false;
}

void register_signals(py::module_& m) { m.attr("Terminated") = terminated_type(); }

}  // namespace kv::stop_signals
