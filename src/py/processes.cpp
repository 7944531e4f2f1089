// Worker processes: the one way a pool of them is started, fed and stopped (or its tasks run here
// instead), how a worker's error comes back whole, whether this process is already a worker, and
// the end of the pools' helper processes; and one call run in a process of its own.
#include "py/processes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "py/bounded_stop.hpp"
#include "py/imports.hpp"
#include "py/scopes.hpp"
#include "py/signals.hpp"

namespace kv::processes {

namespace {

// How long the resource tracker may take to clean up after the end of its pipe.
constexpr std::chrono::milliseconds kTrackerGrace{5000};
constexpr std::chrono::milliseconds kPoll{10};

// Asks the pools' fork server, through its environment, to end with this process: the process id
// of its starter, followed by kWorkersOnly for a server that is only to tie its workers to itself.
// Either names the starter, which must be the server's live parent.
constexpr const char* kServerParent = "KESTROVAN_POOL_SERVER_PARENT";
constexpr std::string_view kWorkersOnly = ":workers";

// The process that forks, noted before each fork of the server, for the child's check.
pid_t g_forking_process = 0;

// This process gets SIGTERM when `parent`, the process that started it, ends; at once when that
// has happened already (it has another parent by now).
void tie_to_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() != parent)
        ::kill(::getpid(), SIGTERM);
}

// Waits for child `pid` to end, up to `grace`; then kills it. Reaped either way.
void end_child(pid_t pid, std::chrono::milliseconds grace) {
    py::gil_scoped_release unlocked;
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return;
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kPoll);
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

py::object loaded_module(const char* name) {
    py::object modules = imports::sys().attr("modules");
    return modules.contains(name) ? py::object(modules[name]) : py::object(py::none());
}

// The longest path of the helpers' folder: multiprocessing names each socket in it "listener-"
// and eight random letters, and a socket's whole path, with its closing NUL, fits in sun_path.
constexpr std::size_t kLongestHelperFolder =
    sizeof(sockaddr_un::sun_path) - 1 - std::string_view("/listener-XXXXXXXX").size();

// The maker of the pools' helper folder, and the folder this process holds with the process id of
// its holder: a process forked from the holder never lets the holder's folder go. Both are left to
// the end of the process (no destructor of theirs runs there): the folder is let go at the
// interpreter's exit at the latest.
std::function<HelperFolder(std::size_t)>& helper_folder_maker() {
    static auto* make = new std::function<HelperFolder(std::size_t)>();
    return *make;
}

struct HeldFolder {
    HelperFolder folder;
    pid_t holder = 0;
};

HeldFolder& held_folder() {
    static auto* held = new HeldFolder();
    return *held;
}

py::object multiprocessing_config() {
    return imports::module("multiprocessing.process").attr("current_process")().attr("_config");
}

void let_helper_folder_go() {
    HeldFolder& held = held_folder();
    if (!held.folder) return;
    if (held.holder != ::getpid()) {
        // Another process's: it stays as it is.
        static_cast<void>(new HelperFolder(std::move(held.folder)));
        return;
    }
    py::object config = multiprocessing_config();
    if (config.attr("get")("tempdir").equal(py::str(*held.folder))) config.attr("pop")("tempdir");
    held.folder.reset();
}

// multiprocessing keeps its files (the fork server's socket above all) in the folder its
// configuration names, which this process's children inherit.
void keep_helper_files() {
    if (!helper_folder_maker()) return;
    HeldFolder& held = held_folder();
    if (!held.folder || held.holder != ::getpid()) {
        let_helper_folder_go();
        held.folder = helper_folder_maker()(kLongestHelperFolder);
        if (!held.folder) return;
        held.holder = ::getpid();
        static bool let_go_at_exit = false;
        if (!std::exchange(let_go_at_exit, true))
            imports::module("atexit").attr("register")(py::cpp_function(let_helper_folder_go));
    }
    multiprocessing_config()["tempdir"] = py::str(*held.folder);
}

// The fork server and the resource tracker of this process, none where not started.
py::object fork_server() {
    py::object module = loaded_module("multiprocessing.forkserver");
    if (module.is_none()) return module;
    py::object server = module.attr("_forkserver");
    return server.attr("_forkserver_pid").is_none() ? py::object(py::none()) : server;
}

py::object resource_tracker() {
    py::object module = loaded_module("multiprocessing.resource_tracker");
    if (module.is_none()) return module;
    py::object tracker = module.attr("_resource_tracker");
    return tracker.attr("_fd").is_none() || tracker.attr("_pid").is_none() ? py::object(py::none())
                                                                           : tracker;
}

// The fork server notices the end of its pipe only between its tasks, and at its start it loads
// the pool's modules, for seconds: it is killed. Its state is left as after its own stop.
void stop_fork_server(py::object server) {
    py::object pid = server.attr("_forkserver_pid");
    py::object alive = server.attr("_forkserver_alive_fd");
    if (!alive.is_none()) ::close(alive.cast<int>());
    server.attr("_forkserver_alive_fd") = py::none();
    server.attr("_forkserver_address") = py::none();
    server.attr("_forkserver_pid") = py::none();
    end_child(pid.cast<pid_t>(), std::chrono::milliseconds(0));
}

// The tracker ends once every holder of its pipe has closed it (this process, the fork server,
// the workers), after it has removed what the pools left behind. This process's end of the pipe
// is turned to the null device rather than closed: a semaphore finalised at the interpreter's
// exit still reports to the tracker, and would start a new one on a closed pipe.
void stop_resource_tracker(py::object tracker) {
    py::object fd = tracker.attr("_fd");
    py::object pid = tracker.attr("_pid");
    int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device < 0) return;
    int replaced = ::dup3(null_device, fd.cast<int>(), O_CLOEXEC);
    ::close(null_device);
    if (replaced < 0) return;
    tracker.attr("_pid") = py::none();
    // Its own bound, which a stop waits for before ending the process by force.
    stop_signals::ExtraTime clean_up(
        std::chrono::duration<double>(kTrackerGrace + std::chrono::seconds(1)).count());
    end_child(pid.cast<pid_t>(), kTrackerGrace);
}

// While one lives, SIGINT is blocked in the calling thread, and so in a process that it starts: the
// pools' fork server starts with it blocked, and the workers it forks with it. The terminal's
// Ctrl-C reaches every process of the program's group, but only the program is to act on it: it
// ends its pools itself, and a server or a worker interrupted while it loads its modules would
// print the traces of the imports it broke off. A SIGINT meanwhile waits, or goes to another thread
// of this process, whose handler then runs as always.
class SigintBlocked {
  public:
    SigintBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~SigintBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SigintBlocked(const SigintBlocked&) = delete;
    SigintBlocked& operator=(const SigintBlocked&) = delete;

  private:
    sigset_t previous_;
};

// "forkserver" where the platform has it, its server importing `preload` and then the pool
// library: each worker unpickles its worker object, which imports that library (with numpy and
// tqdm), and the pool hands out no task until the last worker is up. "spawn" elsewhere. The
// preload applies when this process starts its server.
std::string worker_start_method(const std::vector<std::string>& preload) {
    py::object mp = imports::module("multiprocessing");
    py::list methods = mp.attr("get_all_start_methods")();
    if (!methods.contains("forkserver")) return "spawn";
    py::list modules;
    for (const std::string& name : preload) modules.append(name);
    modules.append("mpire");
    mp.attr("set_forkserver_preload")(modules);
    return "forkserver";
}

// The start method of the pool, with its server started (where the platform has one): a
// server that the pool library starts by itself would not end with this process.
std::string start_method(const PoolSpec& spec) {
    std::string method = worker_start_method(spec.preload);
    if (method == "forkserver") {
        std::vector<std::pair<std::string, std::string>> set_up = spec.server_set_up;
        // The server ends with the thread that starts it, which must live as long as the server:
        // the main thread. One started from another thread lives on as before, until the end of
        // this process's pipe (its workers and their children are still tied to it).
        py::object threading = imports::module("threading");
        bool main_thread = threading.attr("main_thread")().is(threading.attr("current_thread")());
        set_up.emplace_back(kServerParent, std::to_string(::getpid()) +
                                               std::string(main_thread ? "" : kWorkersOnly));
        scopes::EnvVarsGuard ask(set_up);
        keep_helper_files();
        {
            // A stop signal waits until the server (and the resource tracker) are recorded as
            // started: the program's end stops only the helpers it knows of.
            stop_signals::Deferral starting;
            // The tracker first: starting it, multiprocessing unblocks SIGINT again.
            imports::module("multiprocessing.resource_tracker").attr("ensure_running")();
            SigintBlocked server_starts_without;
            imports::module("multiprocessing.forkserver").attr("ensure_running")();
        }
        stop_signals::raise_if_pending();
    }
    return method;
}

// The pool library carries a worker's error back as its type and `args` alone, which loses what
// an error keeps beside them: an OSError arrives as "(2, 'No such file or directory')", without
// its file. A worker therefore sends its error pickled whole inside this carrier, and the caller
// raises the original again.
constexpr const char* kCarrier = "_WorkerFailure";

py::gil_safe_call_once_and_store<py::object>& carrier_storage() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage;
}

py::object carrier_type() { return carrier_storage().get_stored(); }

// The output of this process goes to the null device from now on.
void silence_output() {
    int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device < 0) return;
    ::dup2(null_device, STDOUT_FILENO);
    ::dup2(null_device, STDERR_FILENO);
    ::close(null_device);
}

// A worker that the pool stops (its signal to stop a worker at work, SIGUSR1, or SIGTERM, SIGHUP:
// the program stopped, another task failed, the server or the program ended) is stopped where it
// stands, and what its interrupted work says then (dbt reports the stop as its run's error, with
// the trace) is nobody's to read: the program tells of its stop by its exit status, and of another
// task's failure in its answer. From the signal on the worker's output goes to the null device,
// and the pool library's handler stops it as before.
void quiet_when_stopped() {
    py::object signal = imports::module("signal");
    for (int signum : {SIGUSR1, SIGTERM, SIGHUP}) {
        py::object previous = signal.attr("getsignal")(signum);
        if (!PyCallable_Check(previous.ptr())) continue;
        signal.attr("signal")(signum,
                              py::cpp_function([previous](py::object number, py::object frame) {
                                  silence_output();
                                  return previous(number, frame);
                              }));
    }
}

// What a pool's worker process calls for each task: the caller's worker function, its error sent
// back in the carrier.
struct PoolWorker {
    py::object worker;
    py::object prepare = py::none();

    py::object call(py::args args) const {
        // A worker process serves one pool: its preparation is done once, before its first task.
        static bool prepared = false;
        if (!prepared) {
            prepared = true;
            quiet_when_stopped();
            if (!prepare.is_none()) prepare();
        }
        try {
            return worker(*args);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object pickle = imports::module("pickle");
            py::object payload = py::none();
            try {
                py::object packed = pickle.attr("dumps")(e.value());
                pickle.attr("loads")(packed);
                payload = packed;
            } catch (py::error_already_set&) {
                // Not carried whole: the pool library's own transport still carries its type and
                // text.
            }
            if (payload.is_none()) throw;
            py::object carrier = carrier_type()(payload);
            // The worker's trace shows where the original was raised.
            carrier.attr("__cause__") = e.value();
            PyErr_SetObject(carrier_type().ptr(), carrier.ptr());
            throw py::error_already_set();
        }
    }
};

// The original error of a failed pool task, with the worker's trace (text) as its cause.
[[noreturn]] void raise_original(const py::error_already_set& e) {
    py::object carried = e.value();
    py::object original =
        imports::module("pickle").attr("loads")(carried.attr("args")[py::int_(0)]);
    original.attr("__cause__") = carried.attr("__cause__");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(original.ptr())), original.ptr());
    throw py::error_already_set();
}

py::list map_in_pool(const PoolSpec& spec, py::object worker, py::list tasks) {
    std::string method = start_method(spec);
    stop_signals::PoolStart keep_stop_signals;
    py::object pool = imports::module("mpire").attr("WorkerPool")(
        "n_jobs"_a = spec.workers, "shared_objects"_a = spec.shared, "start_method"_a = method);
    pool.attr("__enter__")();
    py::object results;
    try {
        results = pool.attr("map")(py::cast(PoolWorker{worker, spec.prepare_worker}), tasks,
                                   "progress_bar"_a = false);
    } catch (py::error_already_set& e) {
        pool.attr("__exit__")(e.type(), e.value(), e.trace());
        if (e.matches(carrier_type())) raise_original(e);
        throw;
    }
    pool.attr("__exit__")(py::none(), py::none(), py::none());
    return py::list(results);
}

py::list map_here(const PoolSpec& spec, py::object worker, py::list tasks) {
    py::list results;
    for (auto task : tasks) {
        py::tuple args(py::len(task) + 1);
        args[0] = spec.shared;
        for (std::size_t i = 0; i < py::len(task); ++i) args[i + 1] = task[py::int_(i)];
        results.append(worker(*args));
    }
    return results;
}

}  // namespace

void start_worker_server(const PoolSpec& spec) {
    try {
        start_method(spec);
    } catch (py::error_already_set& e) {
        // Only a head start: the pool's own start meets the same error, where its caller answers
        // for it.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void keep_helper_files_in(std::function<HelperFolder(std::size_t)> make) {
    helper_folder_maker() = std::move(make);
}

void serve_as_pool_server() {
    py::object parent = imports::os().attr("environ").attr("pop")(kServerParent, py::none());
    if (parent.is_none()) return;
    // The starter's process id in decimal, which must be this process's parent, followed by
    // kWorkersOnly from a starter that the server is not to end with.
    std::string text = py::str(parent);
    bool workers_only = text.ends_with(kWorkersOnly);
    if (workers_only) text.resize(text.size() - kWorkersOnly.size());
    long starter = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), starter);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
        text.front() == '-' || starter <= 0 || starter != ::getppid())
        return;
    // The program acts on the terminal's Ctrl-C alone (SigintBlocked): the server and the workers
    // it forks ignore it, also once the server sets its own handlers and its workers theirs.
    py::object signal = imports::module("signal");
    signal.attr("signal")(SIGINT, signal.attr("SIG_IGN"));
    // Each worker the server forks ends with the server: it is tied to it right after the fork,
    // before anything else runs there. The server has one thread, which lives as long as it.
    py::object os = imports::os();
    os.attr("register_at_fork")(
        "before"_a = py::cpp_function([] { g_forking_process = ::getpid(); }),
        "after_in_child"_a = py::cpp_function([] { tie_to_parent(g_forking_process); }));
    if (!workers_only) tie_to_parent(static_cast<pid_t>(starter));
}

py::list map_here_or_in_pool(bool in_pool, const PoolSpec& spec, py::object worker,
                             py::list tasks) {
    return in_pool ? map_in_pool(spec, std::move(worker), std::move(tasks))
                   : map_here(spec, std::move(worker), std::move(tasks));
}

bool inside_worker_process() {
    py::object mp = imports::module("multiprocessing");
    return !mp.attr("parent_process")().is_none() ||
           mp.attr("current_process")().attr("daemon").cast<bool>();
}

void quiet_pool_helpers() {
    // Passed to each helper on its command line (-W), as multiprocessing starts its interpreters.
    py::str ignored("ignore:resource_tracker:UserWarning");
    py::list options = imports::sys().attr("warnoptions");
    if (!options.contains(ignored)) options.append(ignored);
}

void stop_pool_helpers() {
    py::object server = fork_server();
    py::object tracker = resource_tracker();
    if (server.is_none() && tracker.is_none()) return let_helper_folder_go();
    // The pool library's exit actions first, as at the interpreter's exit: they release the
    // semaphores still held (each reports to the tracker), and a semaphore the tracker had to
    // remove itself would fail its own release later.
    imports::module("multiprocessing.util").attr("_exit_function")();
    if (!server.is_none()) stop_fork_server(server);
    if (!tracker.is_none()) stop_resource_tracker(tracker);
    // Their files go once they have ended.
    let_helper_folder_go();
}

SpawnedProcess::SpawnedProcess(py::object target, py::tuple args) {
    py::object context = imports::module("multiprocessing").attr("get_context")("spawn");
    py::object process = context.attr("Process")("target"_a = target, "args"_a = args);
    process.attr("start")();
    process_ = process;
}

SpawnedProcess::~SpawnedProcess() {
    try {
        end_and_join();
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("ending a spawned process");
    }
}

void SpawnedProcess::wait(double seconds) {
    if (process_) process_.attr("join")(seconds);
}

bool SpawnedProcess::running() { return process_ && process_.attr("is_alive")().cast<bool>(); }

void SpawnedProcess::end() {
    end_and_join();
    stop_signals::raise_if_pending();
}

void SpawnedProcess::leave_running() { process_ = py::object(); }

void SpawnedProcess::end_and_join() {
    if (!process_) return;
    py::object process = std::exchange(process_, py::object());
    // A stop signal now would leave the process running, or unreaped: it waits.
    stop_signals::Deferral finish_first;
    process.attr("terminate")();
    process.attr("join")(kEndGraceSeconds);
    if (process.attr("exitcode").is_none()) {
        process.attr("kill")();
        process.attr("join")();
    }
}

void register_worker_frame(py::module_& m) {
    std::string name = py::str(m.attr("__name__")).cast<std::string>() + "." + kCarrier;
    py::object carrier = py::reinterpret_steal<py::object>(
        PyErr_NewException(name.c_str(), PyExc_Exception, nullptr));
    if (!carrier) throw py::error_already_set();
    m.attr(kCarrier) = carrier;
    carrier_storage().call_once_and_store_result([&carrier] { return carrier; });
    py::class_<PoolWorker>(m, "_PoolWorker")
        .def("__call__", &PoolWorker::call)
        .def(py::pickle([](const PoolWorker& w) { return py::make_tuple(w.worker, w.prepare); },
                        [](py::tuple t) { return PoolWorker{t[0], t[1]}; }));
}

}  // namespace kv::processes
