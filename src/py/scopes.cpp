// RAII scopes over process-wide Python state: environment variables, the standard streams, the
// command line and a logger's output.
#include "py/scopes.hpp"

#include "py/imports.hpp"

namespace kv::scopes {

// Every old value is read before any new one is set, so a name given twice records its value from
// before the scope both times; the later pair's value is the one set.
EnvVarsGuard::EnvVarsGuard(const std::vector<std::pair<std::string, std::string>>& values) {
    py::object environ = imports::os().attr("environ");
    for (const auto& [name, value] : values) {
        previous_.emplace_back(name, environ.attr("get")(name));
    }
    for (const auto& [name, value] : values) environ[py::str(name)] = value;
}

// The flag is set first, so a restore that raises partway is not run again by the destructor. Each
// name is popped first and set back only from a non-empty old value: one that was unset or empty
// ends unset, and a duplicate's second pop finds nothing.
void EnvVarsGuard::restore() {
    if (restored_) return;
    restored_ = true;
    py::object environ = imports::os().attr("environ");
    for (const auto& [name, value] : previous_) environ.attr("pop")(name, py::none());
    for (const auto& [name, value] : previous_) {
        if (!value.is_none() && py::len(py::str(value)) > 0) environ[py::str(name)] = value;
    }
}

// A destructor must not throw, so a Python error here becomes an unraisable warning instead.
EnvVarsGuard::~EnvVarsGuard() {
    try {
        restore();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring environment variables");
    }
}

StdStreamsGuard::StdStreamsGuard(py::object out, py::object err) {
    py::object sys = imports::sys();
    previous_out_ = sys.attr("stdout");
    previous_err_ = sys.attr("stderr");
    sys.attr("stdout") = std::move(out);
    sys.attr("stderr") = std::move(err);
}

void StdStreamsGuard::restore() {
    if (restored_) return;
    restored_ = true;
    py::object sys = imports::sys();
    sys.attr("stdout") = previous_out_;
    sys.attr("stderr") = previous_err_;
}

StdStreamsGuard::~StdStreamsGuard() {
    try {
        restore();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the standard streams");
    }
}

// An interpreter may have no sys.argv; that is recorded as None, and restore then deletes the
// attribute rather than setting it.
ArgvGuard::ArgvGuard(py::object argv) {
    py::object sys = imports::sys();
    previous_ = py::getattr(sys, "argv", py::none());
    sys.attr("argv") = std::move(argv);
}

void ArgvGuard::restore() {
    if (restored_) return;
    restored_ = true;
    py::object sys = imports::sys();
    if (previous_.is_none())
        py::delattr(sys, "argv");
    else
        sys.attr("argv") = previous_;
}

ArgvGuard::~ArgvGuard() {
    try {
        restore();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the command line");
    }
}

// The filter refuses every record. The same object is kept so that removeFilter finds and removes
// exactly it.
LoggerMuted::LoggerMuted(const char* name)
    : logger_(imports::logging().attr("getLogger")(name)),
      filter_(py::cpp_function([](py::handle) { return false; })) {
    logger_.attr("addFilter")(filter_);
}

LoggerMuted::~LoggerMuted() {
    try {
        logger_.attr("removeFilter")(filter_);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring a logger's output");
    }
}

// The old handled exception comes back as a new reference, kept until the destructor puts it back
// and releases it.
HandlingGuard::HandlingGuard(const py::error_already_set& e)
    : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(e.value().ptr());
}

HandlingGuard::~HandlingGuard() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

namespace {

// The scopes of RecursionLimitAtLeast now open, and the limit before the first of them.
int open_recursion_scopes = 0;
int limit_before = 0;

}  // namespace

// With the limit at 1000, A(5000) records 1000 and raises it to 5000. A nested B(3000) sees 5000
// and changes nothing. Only when both have ended is 1000 put back.
RecursionLimitAtLeast::RecursionLimitAtLeast(int frames) {
    py::object sys = imports::sys();
    int current = sys.attr("getrecursionlimit")().cast<int>();
    if (open_recursion_scopes++ == 0) limit_before = current;
    if (current < frames) sys.attr("setrecursionlimit")(frames);
}

// Each scope but the last to end only drops the count.
RecursionLimitAtLeast::~RecursionLimitAtLeast() {
    if (--open_recursion_scopes > 0) return;
    try {
        imports::sys().attr("setrecursionlimit")(limit_before);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the recursion limit");
    }
}

}  // namespace kv::scopes
