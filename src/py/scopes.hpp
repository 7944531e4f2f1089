// RAII scopes over process-wide Python state: environment variables, the standard streams, the
// command line, a logger's output, the exception being handled and the recursion limit.
// Each restores what it changed on every exit path, also when a Python exception passes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "py/common.hpp"

namespace kv::scopes {

// Sets environment variables (through os.environ, so Python code sees them) for the scope. On exit
// each variable is removed and set back only when it held a non-empty value before.
class EnvVarsGuard {
  public:
    explicit EnvVarsGuard(const std::vector<std::pair<std::string, std::string>>& values);
    ~EnvVarsGuard();
    EnvVarsGuard(const EnvVarsGuard&) = delete;
    EnvVarsGuard& operator=(const EnvVarsGuard&) = delete;
    void restore();

  private:
    std::vector<std::pair<std::string, py::object>> previous_;
    bool restored_ = false;
};

// Makes `out` and `err` the process's sys.stdout and sys.stderr for the scope.
class StdStreamsGuard {
  public:
    StdStreamsGuard(py::object out, py::object err);
    ~StdStreamsGuard();
    StdStreamsGuard(const StdStreamsGuard&) = delete;
    StdStreamsGuard& operator=(const StdStreamsGuard&) = delete;
    void restore();

  private:
    py::object previous_out_;
    py::object previous_err_;
    bool restored_ = false;
};

// Makes `argv` the process's sys.argv for the scope. A library run in-process reads the command
// line as its own: dbt stores it in its logs and artifacts, so it must see its own words, never the
// program's (which carry tokens).
class ArgvGuard {
  public:
    explicit ArgvGuard(py::object argv);
    ~ArgvGuard();
    ArgvGuard(const ArgvGuard&) = delete;
    ArgvGuard& operator=(const ArgvGuard&) = delete;
    void restore();

  private:
    py::object previous_;
    bool restored_ = false;
};

// Keeps every record of the named logger from all handlers (its own and those above it) for the
// scope, by a filter that refuses them.
class LoggerMuted {
  public:
    explicit LoggerMuted(const char* name);
    ~LoggerMuted();
    LoggerMuted(const LoggerMuted&) = delete;
    LoggerMuted& operator=(const LoggerMuted&) = delete;

  private:
    py::object logger_;
    py::object filter_;
};

// Makes an error caught in C++ the exception being handled (sys.exception()) for the scope, so that
// Python code called inside it, such as logging with exc_info, sees it and its trace.
class HandlingGuard {
  public:
    explicit HandlingGuard(const py::error_already_set& e);
    ~HandlingGuard();
    HandlingGuard(const HandlingGuard&) = delete;
    HandlingGuard& operator=(const HandlingGuard&) = delete;

  private:
    PyObject* previous_;
};

// Raises the interpreter's recursion limit to at least `frames` for the scope (it is never
// lowered), for work that recurses as deep as its input nests. Scopes may nest or overlap: the
// limit that was in force before the first is put back when the last ends (all under the GIL).
// The interpreter still bounds the C stack on its own.
class RecursionLimitAtLeast {
  public:
    explicit RecursionLimitAtLeast(int frames);
    ~RecursionLimitAtLeast();
    RecursionLimitAtLeast(const RecursionLimitAtLeast&) = delete;
    RecursionLimitAtLeast& operator=(const RecursionLimitAtLeast&) = delete;
};

}  // namespace kv::scopes
