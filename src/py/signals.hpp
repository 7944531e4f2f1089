// Stopping on SIGINT and SIGTERM. The program's handlers turn either signal into an exception
// raised through the Python stack, so every scope (temporary macros, profile patches, working
// directory) restores what it changed, and remember the signal, so that a library that swallows
// the exception (dbt's in-process runner catches everything) cannot keep the program going.
#pragma once

#include "py/common.hpp"

namespace kv::stop_signals {

// The exception that SIGTERM raises: a BaseException, so that no `except Exception` swallows it.
py::object terminated_type();

// Installs the handlers of SIGINT (KeyboardInterrupt) and SIGTERM (terminated_type()) for the
// scope and puts the previous handlers back at its end.
class Handlers {
  public:
    Handlers();
    ~Handlers();
    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;

  private:
    py::object previous_int_;
    py::object previous_term_;
};

// The number of the first stop signal received since the handlers were installed, or 0.
int pending();

// Raises the exception of the pending stop signal, if any.
void raise_if_pending();

// While one lives, a stop signal is only remembered, not raised: clean-up that must finish (a
// file written back, a temporary file removed) is not cut off half-way. The next check raises it.
class Deferral {
  public:
    Deferral();
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;
};

// True for an exception that asks the process (or a pool worker) to stop rather than reporting a
// failure: KeyboardInterrupt, SystemExit, termination, and the process pool's own stop requests.
bool is_stop_request(py::handle exception);

// Exit status of a process stopped by `signum` (128 + the signal number).
inline int exit_status(int signum) { return 128 + signum; }

void register_signals(py::module_& m);

}  // namespace kv::stop_signals
