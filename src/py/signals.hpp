// Stopping on SIGINT and SIGTERM. The program's handlers turn either signal into an exception
// raised through the Python stack, so every scope (temporary macros, profile patches, working
// directory) restores what it changed, and remember the signal, so that a library that swallows
// the exception (dbt's in-process runner catches everything) cannot keep the program going. A stop
// that the normal way out does not finish in time (a library's thread stuck in a blocking call,
// its caller waiting for it) ends the process all the same, within a bound (py/bounded_stop.hpp).
#pragma once

#include <optional>

#include "py/common.hpp"

namespace kv::stop_signals {

// The exception that SIGTERM raises: a BaseException, so that no `except Exception` swallows it.
// The application names it and hands it over while it registers.
py::object terminated_type();
void set_terminated_type(py::object type);

// What the program does while it is stopping, beside raising the signal's exception: the main
// thread may be held inside C code (a warehouse query in its driver), where no Python signal
// handler runs until that call returns. The action runs on the watcher thread, with the GIL held,
// on the first stop signal and then four times a second until the watching ends. Installed once,
// while the modules register.
using StoppingAction = void (*)();
void set_stopping_action(StoppingAction action);

// While one lives, a thread woken by the signals that the interpreter catches runs the stopping
// action from the first of them on, so that the main thread is freed and its handler runs within
// seconds.
class StopWatcher {
  public:
    StopWatcher();
    ~StopWatcher();
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

  private:
    py::object previous_fd_;
    py::object write_fd_;
    py::object thread_;
};

// The same for the rest of this process's life: a pool worker, told to stop by a signal of the
// pool library's own, is freed too.
void watch_stops_for_good();

// Installs the handlers of SIGINT (KeyboardInterrupt) and SIGTERM (terminated_type()) for the
// scope and puts the previous handlers back at its end. A SIGINT that the process was started with
// ignored (a background job of a shell script) stays ignored: the terminal's Ctrl-C is not meant
// for it.
//
// Where the handlers or a watcher for good are in place, a stop is bounded in time
// (py/bounded_stop.hpp): a process that has not ended kStopCleanUpSeconds (or a clean-up's
// ExtraTime) plus kStopGraceSeconds after the first stop signal is ended by force from a thread of
// its own, whatever its other threads are held in. The AtForcedEnd actions still registered run,
// the processes it started are killed (the pool library's resource tracker, which ends by itself
// once they are gone, excepted), nothing more reaches standard output, and it exits with the
// stop's status (0 once it has answered).
class Handlers {
  public:
    Handlers();
    ~Handlers();
    Handlers(const Handlers&) = delete;
    Handlers& operator=(const Handlers&) = delete;

  private:
    py::object previous_int_;
    py::object previous_term_;
    std::optional<StopWatcher> watcher_;
};

// The number of the first stop signal received since the handlers were installed, or 0.
int pending();

// Raises the exception of the pending stop signal, if any.
void raise_if_pending();

// The program's answer line is written and flushed: the run has succeeded. A stop signal from now
// on only ends it sooner, with exit status 0.
void answered();
// Whether it has; safe in a C signal handler and on any thread.
bool has_answered();

// While one lives, a stop signal is only remembered, not raised: clean-up that must finish (a
// file written back, a temporary file removed) is not cut off half-way. The next check raises it.
class Deferral {
  public:
    Deferral();
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;
};

// While one lives, the program's answer line is being written, its first bytes out. A stop signal
// waits for the line's end, as under a Deferral: a line begun is finished, and the run then ends as
// answered (status 0). A reader that does not take the line within the stop's bound leaves it cut
// short: the forced end then says so on standard error.
class WritingAnswer {
  public:
    WritingAnswer();
    ~WritingAnswer();
    WritingAnswer(const WritingAnswer&) = delete;
    WritingAnswer& operator=(const WritingAnswer&) = delete;

  private:
    Deferral deferral_;
};
// Whether an answer line is being written; safe on any thread.
bool writing_answer();

// While one lives on the main thread, SIGTERM raises KeyboardInterrupt there, as SIGINT does. A
// library that stops its work cleanly only on an interrupt then does so for either signal: dbt
// cancels its queries and ends its worker threads on KeyboardInterrupt, and leaves them running
// (a query goes on holding its connection) on any other exception. The signal is remembered as
// always: once the scope has ended, raise_if_pending() raises the signal's own exception. A
// library that does not come back from its interrupt within kStopRepeatSeconds (it waits for a
// thread that never ends) gets the stop again, and then again.
class StopsAsInterrupts {
  public:
    StopsAsInterrupts();
    ~StopsAsInterrupts();
    StopsAsInterrupts(const StopsAsInterrupts&) = delete;
    StopsAsInterrupts& operator=(const StopsAsInterrupts&) = delete;

  private:
    bool on_main_thread_;
};

// Stands in for the pool library's scope around a worker's start: the program's handlers stay in
// place, and a stop signal waits until the worker is started, then raises. The application binds
// it as a Python class of its own module; PoolStart puts that class in the library's place.
struct StartingWorkers {
    bool deferring = false;

    void enter();
    bool exit(py::object type, py::object value, py::object trace);
};

// While one lives, the process pool library starts its workers without setting SIGINT aside:
// mpire ignores SIGINT while it starts each worker, and an interrupt that arrives then is lost.
// With the program's handlers installed, a stop signal during a worker's start is remembered
// instead and raised as soon as that worker has started, so no worker is left half-started.
class PoolStart {
  public:
    PoolStart();
    ~PoolStart();
    PoolStart(const PoolStart&) = delete;
    PoolStart& operator=(const PoolStart&) = delete;

  private:
    py::object pool_module_;
    py::object original_;
};

// For a program whose work is done: from now on a stop signal ends the process at once with its
// exit status (130 or 143), and the handlers' scope keeps this when it ends. What is left is the
// interpreter's shut-down, which would otherwise put back the default action, and a signal then
// would kill the process with no status of its own. A signal before the switch is left pending.
void exit_at_once_on_signals();

// Ends the program as stopped by the pending signal, with its exit status (130 or 143), or with 0
// once it has answered.
[[noreturn]] void exit_stopped();

// True for an exception that asks the process (or a pool worker) to stop rather than reporting a
// failure: KeyboardInterrupt, SystemExit, termination, and the process pool's own stop requests.
bool is_stop_request(py::handle exception);

// Exit status of a process stopped by `signum` (128 + the signal number).
inline int exit_status(int signum) { return 128 + signum; }

// The status a process stopped by `signum` exits with: exit_status(signum), or 0 once it has
// answered. Safe in a C signal handler and on any thread.
int stopped_status(int signum);

}  // namespace kv::stop_signals
