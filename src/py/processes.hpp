// Worker processes: the one way a pool of them is started, fed and stopped (or its tasks run here
// instead), how a worker's error comes back whole, whether this process is already a worker, and
// the end of the pools' helper processes; and one call run in a process of its own, watched,
// stopped and joined.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "py/common.hpp"

namespace kv::processes {

// A pool of worker processes as its caller wants it. What the work needs is the caller's: the
// modules its workers load, what they share, and a set-up their server does once for all of them.
struct PoolSpec {
    long long workers = 1;
    // Handed to each worker once, not with every task, and passed to the worker function before
    // the task's own arguments.
    py::object shared = py::none();
    // Modules that the pools' fork server imports before it forks the workers, in this order; the
    // pool library follows them. The first is the extension, whose import lets the server end with
    // this process (serve_as_pool_server). Each worker is then forked with them loaded, and stays a
    // fresh process that shares nothing with the caller.
    std::vector<std::string> preload;
    // Environment entries that the fork server starts with, asking its imports for a set-up done
    // once there instead of in every worker (the server is started before the pool, so that they
    // reach it); this process's own environment is left as it was.
    std::vector<std::pair<std::string, std::string>> server_set_up;
    // Called once in each worker process before its first task, with no arguments; none for
    // nothing. It reaches the workers pickled: a module's function, by name, or a functools.partial
    // of one.
    py::object prepare_worker = py::none();
};

// Starts the pools' fork server now, where the platform has one, with the preload and set-up of
// `spec`, so that it loads them while the caller goes on with other work; a pool starts it the same
// way when it is not running yet. A stop signal meanwhile waits until the server is recorded as
// started, then is raised: the program's end stops only the helpers it knows of. The server lives
// until the program's end (stop_pool_helpers). Started from the main thread, it ends with this
// process (Linux's parent-death signal), and its workers with it, a kill -9 of this process
// included. The server and its workers take no SIGINT (the terminal's Ctrl-C is this process's to
// act on, which ends them), and a worker that its pool stops says nothing more. An error of the
// start is left to the pool's own start, which meets it again.
void start_worker_server(const PoolSpec& spec);

// Runs `worker` for each task (a tuple of its arguments), `spec.shared` passed before the task's
// own arguments, and gives the results in task order. With `in_pool`, in a new pool of
// `spec.workers` processes, stopped before this returns; otherwise here, one task after another,
// where what one task loads into the shared object is there for the next. The start method is
// "forkserver" where the platform has it, "spawn" elsewhere. A stop signal while a worker starts
// is raised once that worker has started. A failed task or a stop ends the pool first, then
// passes to the caller. A task's error reaches the caller as this process would have raised it: a
// worker sends it back pickled whole, with the worker's trace (text) as its cause; one that cannot
// be pickled comes as the pool library carries it (its type and arguments alone).
py::list map_here_or_in_pool(bool in_pool, const PoolSpec& spec, py::object worker, py::list tasks);

// A folder for the files of the pools' helpers (the fork server's socket) that stays this
// process's own while it is held, and goes when the last hold on it ends.
using HelperFolder = std::shared_ptr<const std::string>;
// Where the pools' helpers keep their files: the folder that `make` gives when the first pool of
// this process starts, held until the helpers are stopped (stop_pool_helpers) or the interpreter
// exits. multiprocessing's own folder, which it makes otherwise, is removed only by a process
// that ends normally; the layer that owns private folders passes one that a later run removes
// when this process was killed. `make` is asked for a folder whose path is at most the given
// number of bytes long, which leaves room for the names of the sockets in it (the system bounds a
// socket's path); it raises, saying why, when it finds none.
void keep_helper_files_in(std::function<HelperFolder(std::size_t longest_path)> make);

// Called where the fork server imports its first preloaded module, the extension itself: in a
// server that start_worker_server started, ties the server to this process's starter and each
// worker it forks to the server; anywhere else it does nothing after one look at the environment.
// The request names the starter, which is then the server's live parent; one that names any other
// process, or none, is no request and is ignored.
void serve_as_pool_server();

// Whether this process was started by a process pool (a daemonic worker cannot start children).
bool inside_worker_process();

// The helper processes that pools start from now on (the resource tracker, the fork server and its
// workers) are started with the resource tracker's warnings ignored. The tracker removes what a
// worker or the server ended by force (a stop, a kill) left registered, and warns on standard error
// of each kind it removed ("leaked semaphore objects"): the program tells of its stop by its exit
// status alone. Meant for the program, before any pool or in-process dbt run starts the tracker.
void quiet_pool_helpers();

// Ends the helper processes that the pools of this process started, the fork server and the
// resource tracker, and reaps them, so that none outlives the program, then lets their folder go.
// Meant for the program's end: the tracker is not started again afterwards.
void stop_pool_helpers();

// One call, `target(*args)`, in a fresh interpreter of its own (multiprocessing's "spawn"): it
// shares nothing with this process but what it is handed, pickled, so `target` and `args` must
// pickle; a target that is to end with this process ties itself to it first
// (child_processes::end_with_parent). Started by the constructor, for a caller that watches what
// it does and decides when it has done enough. The process is joined on every way out: when the
// guard ends, one still running is ended (end()), a Python exception or a stop signal passing
// included, unless the caller let it go (leave_running()).
class SpawnedProcess {
  public:
    SpawnedProcess(py::object target, py::tuple args);
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Waits at most `seconds` for the process to end.
    void wait(double seconds);
    // Whether it is still running (one that has ended is reaped).
    bool running();
    // Asks it to end (SIGTERM) and joins it; one that has not ended kEndGraceSeconds later is
    // killed. A stop signal meanwhile waits until it is joined, then is raised.
    void end();
    // The process goes on by itself: the guard neither ends nor joins it. The interpreter's exit
    // waits for it, as for every child that multiprocessing started.
    void leave_running();

    // What a process asked to end gets before it is killed.
    static constexpr double kEndGraceSeconds = 5.0;

  private:
    // The process ended and joined, the guard's hold on it gone; no signal raised.
    void end_and_join();

    py::object process_;
};

// Registers in `m` the pools' worker wrapper and the carrier of a worker's error. Both travel
// between processes pickled by name: `m` is a module that every worker imports.
void register_worker_frame(py::module_& m);

}  // namespace kv::processes
