// Stopping on SIGINT and SIGTERM: handlers that raise through the Python stack and remember the
// signal for the checks after code that may swallow the exception, scopes that defer the stop or
// turn it into an interrupt, and the program's exit once stopped. The bound on a stop's time is
// src/py/bounded_stop.cpp's.
#include "py/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

#include "py/bounded_stop.hpp"
#include "py/imports.hpp"

namespace kv::stop_signals {

namespace {

// Python runs signal handlers on the main thread only, between bytecodes: no locking needed. A
// deferral counts on the thread that holds it: another thread's import must not hold back the
// main thread's stop.
int g_pending = 0;
thread_local int g_deferrals = 0;
// Scopes in which SIGTERM raises KeyboardInterrupt (StopsAsInterrupts), on the thread that holds
// them: only the main thread's count matters to the handler.
thread_local int g_as_interrupts = 0;
// Whether the program's last actions (exit at once on a signal) are set.
bool g_final = false;
// Installed while the modules register; read by the watcher thread.
std::atomic<StoppingAction> g_stopping_action{nullptr};

// Whether the program's answer line is out; read by the exit-at-once action, a C signal handler.
volatile std::sig_atomic_t g_answered = 0;
// Whether it is being written; read by the forced end's thread.
std::atomic<bool> g_writing_answer{false};

[[noreturn]] void raise_for(int signum) {
    if (signum == SIGTERM && g_as_interrupts == 0) {
        py::object type = terminated_type();
        PyErr_SetObject(type.ptr(), type("terminated by SIGTERM").ptr());
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    throw py::error_already_set();
}

void on_signal(int signum, py::object /*frame*/) {
    note_stop(signum);
    if (g_pending != 0) {
        // A second signal while the first one's exception is on its way out would cut the
        // clean-up short: only the first one raises, and a repeat of the stop to a main thread
        // held in a library's wait.
        if (!take_repeat()) return;
    } else {
        g_pending = signum;
    }
    if (g_deferrals == 0) raise_for(g_pending);
}

py::object handler() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::object(py::cpp_function(&on_signal)); })
        .get_stored();
}

// The application's exception for SIGTERM, handed over while it registers.
py::gil_safe_call_once_and_store<py::object>& terminated_storage() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage;
}

bool on_main_thread() {
    py::object threading = imports::module("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Whether the program's handlers are the ones in place (not so when the package is used as a
// library, whose caller keeps its own). SIGTERM's tells: SIGINT may have stayed ignored.
bool installed() {
    return on_main_thread() && imports::module("signal").attr("getsignal")(SIGTERM).is(handler());
}

bool is_ignored(py::handle signal, int signum) {
    return signal.attr("getsignal")(signum).equal(signal.attr("SIG_IGN"));
}

// The thread's body, until the write end is closed. The first signal asks the process to stop;
// from then on the stopping action runs four times a second, since what holds the main thread may
// start after the signal (a query, when a library swallowed the interrupt and went on to its next).
void watch_signals(int read_fd) {
    py::object os = imports::os();
    py::object select = imports::module("select").attr("select");
    py::list watched;
    watched.append(read_fd);
    bool stopping = false;
    try {
        while (true) {
            py::object wait = stopping ? py::object(py::float_(0.25)) : py::object(py::none());
            py::tuple ready = select(watched, py::list(), py::list(), wait);
            if (py::len(ready[0]) > 0) {
                // The interpreter writes the number of each signal it caught.
                std::string caught = py::bytes(os.attr("read")(read_fd, 64));
                if (caught.empty()) break;
                note_stop(static_cast<unsigned char>(caught.front()));
                stopping = true;
            }
            if (!stopping) continue;
            StoppingAction action = g_stopping_action.load();
            if (action != nullptr) action();
        }
    } catch (py::error_already_set&) {
    }
    try {
        os.attr("close")(read_fd);
    } catch (py::error_already_set&) {
    }
}

}  // namespace

constexpr double kJoinSeconds = 15.0;

StopWatcher::StopWatcher() {
    py::object os = imports::os();
    py::tuple pipe = os.attr("pipe")();
    write_fd_ = pipe[1];
    // The interpreter's signal handler writes to the descriptor without ever waiting.
    os.attr("set_blocking")(write_fd_, false);
    previous_fd_ =
        imports::module("signal").attr("set_wakeup_fd")(write_fd_, "warn_on_full_buffer"_a = false);
    int read_fd = pipe[0].cast<int>();
    thread_ =
        imports::module("threading")
            .attr("Thread")("target"_a = py::cpp_function([read_fd] { watch_signals(read_fd); }),
                            "name"_a = "kestrovan-stop-watcher", "daemon"_a = true);
    thread_.attr("start")();
}

StopWatcher::~StopWatcher() {
    try {
        imports::module("signal").attr("set_wakeup_fd")(previous_fd_);
        // The thread reads the end of the pipe and stops. It must be gone before the interpreter
        // shuts down: a thread woken then is ended by force, its C++ frames unwound without the
        // interpreter. A stopping action under way (a query cancelled over a new warehouse
        // connection) gets the time of a connection.
        imports::os().attr("close")(write_fd_);
        thread_.attr("join")("timeout"_a = kJoinSeconds);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("stopping the stop watcher thread");
    }
}

void watch_stops_for_good() {
    // Kept until the process ends, never destroyed: the interpreter writes to its pipe to the end.
    static StopWatcher* for_good = nullptr;
    if (for_good != nullptr || !on_main_thread()) return;
    for_good = new StopWatcher();
}

void set_stopping_action(StoppingAction action) { g_stopping_action.store(action); }

py::object terminated_type() { return terminated_storage().get_stored(); }

void set_terminated_type(py::object type) {
    terminated_storage().call_once_and_store_result([&type] { return type; });
}

void StartingWorkers::enter() {
    if (!on_main_thread()) return;
    ++g_deferrals;
    deferring = true;
}

bool StartingWorkers::exit(py::object type, py::object /*value*/, py::object /*trace*/) {
    if (!deferring) return false;
    deferring = false;
    --g_deferrals;
    if (type.is_none()) raise_if_pending();
    return false;
}

Handlers::Handlers() {
    if (!on_main_thread()) return;
    // The thread first: waiting for it to start, the handlers would raise out of this constructor,
    // and nothing would put the previous ones back.
    watcher_.emplace();
    py::object signal = imports::module("signal");
    g_pending = 0;
    if (!is_ignored(signal, SIGINT)) previous_int_ = signal.attr("signal")(SIGINT, handler());
    previous_term_ = signal.attr("signal")(SIGTERM, handler());
    set_handlers_thread(true);
}

Handlers::~Handlers() {
    // A signal meanwhile is only remembered: an exception here would have nowhere to go.
    Deferral quiet;
    set_handlers_thread(false);
    watcher_.reset();
    // The program's last actions, once set, stay.
    if ((!previous_int_ && !previous_term_) || g_final) return;
    try {
        py::object signal = imports::module("signal");
        // getsignal gives None for a handler not installed from Python: the default then.
        auto restore = [&signal](int signum, const py::object& previous) {
            if (previous)
                signal.attr("signal")(signum,
                                      previous.is_none() ? signal.attr("SIG_DFL") : previous);
        };
        restore(SIGINT, previous_int_);
        restore(SIGTERM, previous_term_);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the signal handlers");
    }
}

int pending() { return g_pending; }

void raise_if_pending() {
    // Raised in another thread, the exception would only end that thread.
    if (g_pending != 0 && g_deferrals == 0 && on_main_thread()) raise_for(g_pending);
}

void answered() { g_answered = 1; }

bool has_answered() { return g_answered != 0; }

int stopped_status(int signum) { return g_answered != 0 ? 0 : exit_status(signum); }

PoolStart::PoolStart() {
    if (!installed()) return;
    pool_module_ = imports::module("mpire.pool");
    original_ = pool_module_.attr("DisableKeyboardInterruptSignal");
    pool_module_.attr("DisableKeyboardInterruptSignal") = py::type::of<StartingWorkers>();
}

PoolStart::~PoolStart() {
    if (!pool_module_) return;
    try {
        pool_module_.attr("DisableKeyboardInterruptSignal") = original_;
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("restoring the process pool's signal scope");
    }
}

void exit_stopped() {
    // The process ends here, without the interpreter's shut-down. A stop can leave a library's
    // thread in the middle of a warehouse query, and the interpreter may even take that thread for
    // ended (an interrupted join marks it so); shutting down under it crashes the process when the
    // query returns. The program's own clean-up is done by now; what libraries registered to run
    // at exit runs, and standard error is flushed. Standard output is not: what a stop left there
    // is part of an answer line cut short, which must not be completed behind a stopped status.
    int status = stopped_status(g_pending);
    try {
        imports::module("atexit").attr("_run_exitfuncs")();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("running the exit functions of a stopped program");
    }
    try {
        py::object file = imports::sys().attr("stderr");
        if (!file.is_none()) file.attr("flush")();
    } catch (py::error_already_set&) {
        // A reader gone away: nothing more can reach it.
    }
    _exit(status);
}

void exit_at_once_on_signals() {
    // A signal before the actions below are set is only remembered, for the caller's check.
    Deferral quiet;
    // Python leaves an ignored signal's action alone when it shuts down (it puts back the default
    // of the ones it handles), so the action set below stays to the end. Blocked meanwhile, a
    // signal is delivered to it, not lost.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    try {
        py::object signal = imports::module("signal");
        struct sigaction action{};
        action.sa_handler = [](int signum) { _exit(stopped_status(signum)); };
        sigemptyset(&action.sa_mask);
        for (int signum : {SIGINT, SIGTERM}) {
            // An ignored SIGINT (the program was started so) stays ignored to the end.
            if (is_ignored(signal, signum)) continue;
            signal.attr("signal")(signum, signal.attr("SIG_IGN"));
            sigaction(signum, &action, nullptr);
        }
        g_final = true;
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("setting the signal actions for the program's end");
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Deferral::Deferral() { ++g_deferrals; }
Deferral::~Deferral() { --g_deferrals; }

WritingAnswer::WritingAnswer() { g_writing_answer.store(true); }
WritingAnswer::~WritingAnswer() { g_writing_answer.store(false); }

bool writing_answer() { return g_writing_answer.load(); }

StopsAsInterrupts::StopsAsInterrupts() : on_main_thread_(on_handlers_thread()) {
    ++g_as_interrupts;
    if (on_main_thread_) enter_interruptible();
}

StopsAsInterrupts::~StopsAsInterrupts() {
    --g_as_interrupts;
    if (on_main_thread_) leave_interruptible();
}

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

}  // namespace kv::stop_signals
