// Child processes that this process starts and waits for (dbt, pip, an interpreter): each ends
// with this process, however this process ends, a kill -9 included.
#include "py/child_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/typing.hpp"

extern char** environ;

namespace kv::child_processes {

namespace {

// How often a thread waiting for a child looks at stop signals (their handlers run on the main
// thread, with the GIL).
constexpr int kSignalCheckMs = 50;

// What the child reports when it cannot start the program: the step that failed and its errno.
struct StartFailure {
    int step;  // kEnterFolder or kStartProgram
    int error;
};
constexpr int kEnterFolder = 1;
constexpr int kStartProgram = 2;

// A descriptor of this process's own, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void reset(int fd) {
        close();
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// A descriptor that no standard stream can take: the child moves its pipe ends onto 1 and 2, which
// must not be pipe ends themselves.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) err::os_error("pipe");
    read_end.reset(above_standard_streams(fds[0]));
    write_end.reset(above_standard_streams(fds[1]));
    if (read_end.get() < 0 || write_end.get() < 0) err::os_error("pipe");
}

// Everything the child needs, made before the fork: after it, the child may allocate nothing.
struct Prepared {
    std::vector<std::string> argv_text;
    std::vector<char*> argv;
    std::vector<std::string> programs_text;
    std::vector<const char*> programs;
    std::vector<std::string> env_text;
    std::vector<char*> env;
    const char* cwd = nullptr;
    int highest_fd = 0;
    pid_t parent = 0;
};

// The programs to try, in order: argv[0] itself when it names a folder, else argv[0] in each
// folder of the search path of the child's environment (os.get_exec_path), as subprocess tries
// them.
std::vector<std::string> candidates(const std::vector<std::string>& argv, const ChildSpec& spec) {
    const std::string& program = argv.front();
    if (program.find('/') != std::string::npos) return {program};
    py::object env = py::none();
    if (spec.env) {
        py::dict entries;
        for (const std::string& entry : *spec.env) {
            auto eq = entry.find('=');
            if (eq != std::string::npos)
                entries[py::str(entry.substr(0, eq))] = entry.substr(eq + 1);
        }
        env = entries;
    }
    std::vector<std::string> out;
    for (auto folder : imports::os().attr("get_exec_path")(env))
        out.push_back(py::str(imports::os_path().attr("join")(folder, program)));
    return out;
}

// The child's side, between the fork and the program: async-signal-safe calls only.
[[noreturn]] void start_program(const Prepared& p, int stdout_fd, int stderr_fd, int report_fd,
                                const sigset_t& mask) {
    // Handlers of this process's would run this process's code in the child: back to the default
    // action (exec would do so too), as for the signals Python ignores for itself (SIGPIPE,
    // SIGXFSZ). SIGTERM, the parent-death signal, must end the child: its default action whatever
    // this process does with it.
    struct sigaction default_action{};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (int signum = 1; signum < NSIG; ++signum) {
        if (signum == SIGKILL || signum == SIGSTOP) continue;
        struct sigaction current{};
        if (::sigaction(signum, nullptr, &current) != 0) continue;
        bool ignored = current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO);
        bool restored = signum == SIGPIPE || signum == SIGXFSZ || signum == SIGTERM;
        if (!ignored || restored) ::sigaction(signum, &default_action, nullptr);
    }
    sigset_t child_mask = mask;
    ::sigdelset(&child_mask, SIGTERM);
    ::sigprocmask(SIG_SETMASK, &child_mask, nullptr);

    // From here the child ends with its parent; a parent gone before this shows as another one.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != p.parent) ::_exit(128 + SIGTERM);

    if (stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0) ::_exit(127);
    if (stderr_fd >= 0 && ::dup2(stderr_fd, STDERR_FILENO) < 0) ::_exit(127);
    // Nothing of this process's but the standard streams reaches the program (subprocess closes
    // the rest as well); the report pipe goes at the program's start.
#ifdef SYS_close_range
    bool closed = ::syscall(SYS_close_range, STDERR_FILENO + 1, report_fd - 1, 0) == 0 &&
                  ::syscall(SYS_close_range, report_fd + 1, UINT_MAX, 0) == 0;
#else
    bool closed = false;
#endif
    if (!closed) {
        for (int fd = STDERR_FILENO + 1; fd <= p.highest_fd; ++fd)
            if (fd != report_fd) ::close(fd);
    }

    StartFailure failure{kEnterFolder, 0};
    if (p.cwd != nullptr && ::chdir(p.cwd) != 0) {
        failure.error = errno;
    } else {
        failure.step = kStartProgram;
        char* const* env = p.env.empty() ? environ : const_cast<char* const*>(p.env.data());
        // The first error that says more than "not here" is the one reported, else the last.
        int telling = 0;
        for (const char* program : p.programs) {
            ::execve(program, p.argv.data(), env);
            if (errno != ENOENT && errno != ENOTDIR && telling == 0) telling = errno;
        }
        failure.error = telling != 0 ? telling : errno;
    }
    ssize_t written = ::write(report_fd, &failure, sizeof failure);
    (void)written;
    ::_exit(127);
}

// Waits for the child to end (its streams are closed by now, or it was killed).
int reap(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t done;
        {
            py::gil_scoped_release unlocked;
            done = ::waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kSignalCheckMs));
        }
        if (done == pid) break;
        if (done < 0 && errno != EINTR) err::os_error("waitpid");
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// Kills the child and waits for it, for a caller leaving with an error.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    py::gil_scoped_release unlocked;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reads the child's streams until both end, looking at stop signals between reads.
void read_streams(Fd& out, Fd& err, ChildOutcome& outcome) {
    char buffer[65536];
    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        std::string* sinks[2];
        Fd* sources[2];
        if (out.get() >= 0) {
            fds[count] = {out.get(), POLLIN, 0};
            sinks[count] = &outcome.out;
            sources[count++] = &out;
        }
        if (err.get() >= 0) {
            fds[count] = {err.get(), POLLIN, 0};
            sinks[count] = &outcome.err;
            sources[count++] = &err;
        }
        if (count == 0) return;
        int ready;
        {
            py::gil_scoped_release unlocked;
            ready = ::poll(fds, count, kSignalCheckMs);
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (ready < 0) {
            if (errno == EINTR) continue;
            err::os_error("poll");
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            ssize_t got;
            {
                py::gil_scoped_release unlocked;
                got = ::read(fds[i].fd, buffer, sizeof buffer);
            }
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                sources[i]->close();
            }
        }
    }
}

std::string fs_text(py::handle value) {
    return py::bytes(imports::os().attr("fsencode")(value)).cast<std::string>();
}

}  // namespace

ChildOutcome run_child(const std::vector<std::string>& argv, const ChildSpec& spec) {
    if (argv.empty()) err::value_error("A child process needs a program to run");
    // exec would see only the text before a NUL: refused, as subprocess refuses it.
    auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    bool nul = std::any_of(argv.begin(), argv.end(), has_nul) || (spec.cwd && has_nul(*spec.cwd));
    if (spec.env) nul = nul || std::any_of(spec.env->begin(), spec.env->end(), has_nul);
    if (nul) err::value_error("embedded null byte");
    Prepared p;
    p.argv_text = argv;
    for (std::string& word : p.argv_text) p.argv.push_back(word.data());
    p.argv.push_back(nullptr);
    p.programs_text = candidates(argv, spec);
    for (const std::string& program : p.programs_text) p.programs.push_back(program.c_str());
    if (spec.env) {
        p.env_text = *spec.env;
        for (std::string& entry : p.env_text) p.env.push_back(entry.data());
        p.env.push_back(nullptr);
    }
    if (spec.cwd) p.cwd = spec.cwd->c_str();
    rlimit files{};
    p.highest_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                       : 1 << 16;
    p.parent = ::getpid();

    Fd out_read, out_write, err_read, err_write, report_read, report_write;
    if (spec.capture_stdout) make_pipe(out_read, out_write);
    if (spec.capture_stderr) make_pipe(err_read, err_write);
    make_pipe(report_read, report_write);

    // No signal is handled between the fork and the reset of the child's handlers: one would run
    // this process's handler in the child.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::fork();
    if (pid == 0) start_program(p, out_write.get(), err_write.get(), report_write.get(), before);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        errno = fork_error;
        err::os_error(argv.front());
    }
    out_write.close();
    err_write.close();
    report_write.close();

    StartFailure failure{0, 0};
    ssize_t got;
    {
        py::gil_scoped_release unlocked;
        do {
            got = ::read(report_read.get(), &failure, sizeof failure);
        } while (got < 0 && errno == EINTR);
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        kill_and_reap(pid);
        errno = failure.error;
        err::os_error(failure.step == kEnterFolder ? *spec.cwd : argv.front());
    }

    ChildOutcome outcome;
    try {
        read_streams(out_read, err_read, outcome);
        outcome.returncode = reap(pid);
    } catch (...) {
        kill_and_reap(pid);
        throw;
    }
    return outcome;
}

void end_with_parent() {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
    // The parent's end before the signal was set shows as its sentinel being ready.
    py::object parent = imports::module("multiprocessing").attr("parent_process")();
    if (!parent.is_none() && !parent.attr("is_alive")().cast<bool>()) ::kill(::getpid(), SIGTERM);
}

namespace {

// The text subprocess.run makes of a stream's bytes in text mode: decoded, its line ends made
// "\n".
py::object as_text(const std::string& bytes, py::object encoding, py::object errors) {
    py::object text = py::bytes(bytes).attr("decode")(encoding, errors);
    return text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
}

using Words = typing::Named<"collections.abc.Sequence[str | os.PathLike[str]]">;
using Folder = typing::Named<"str | os.PathLike[str] | None">;
using Environment = typing::Named<"collections.abc.Mapping[str, str] | None">;
using StreamKind = typing::Named<"int | None">;
using OptionalText = typing::Named<"str | None">;

typing::Named<"subprocess.CompletedProcess[typing.Any]"> run_child_for_python(
    Words args, Folder cwd, Environment env, bool capture_output, StreamKind stdout_kind,
    StreamKind stderr_kind, bool text, OptionalText encoding, OptionalText errors) {
    py::object pipe = imports::subprocess().attr("PIPE");
    std::vector<std::string> argv;
    for (auto word : args) argv.push_back(fs_text(word));
    ChildSpec spec;
    if (!cwd.is_none()) spec.cwd = fs_text(cwd);
    if (!env.is_none()) {
        std::vector<std::string> entries;
        for (auto item : env.attr("items")())
            entries.push_back(fs_text(item[py::int_(0)]) + "=" + fs_text(item[py::int_(1)]));
        spec.env = std::move(entries);
    }
    spec.capture_stdout = capture_output || (!stdout_kind.is_none() && stdout_kind.equal(pipe));
    spec.capture_stderr = capture_output || (!stderr_kind.is_none() && stderr_kind.equal(pipe));
    ChildOutcome outcome = run_child(argv, spec);

    bool text_mode = text || !encoding.is_none() || !errors.is_none();
    if (text_mode && encoding.is_none())
        encoding = imports::sys().attr("flags").attr("utf8_mode").cast<int>() != 0
                       ? py::object(py::str("utf-8"))
                       : imports::module("locale").attr("getencoding")();
    if (errors.is_none()) errors = py::str("strict");
    auto stream = [&](bool captured, const std::string& bytes) -> py::object {
        if (!captured) return py::none();
        return text_mode ? as_text(bytes, encoding, errors) : py::object(py::bytes(bytes));
    };
    return imports::subprocess().attr("CompletedProcess")(args, outcome.returncode,
                                                          stream(spec.capture_stdout, outcome.out),
                                                          stream(spec.capture_stderr, outcome.err));
}

}  // namespace

void register_child_runner(py::module_& m) {
    m.def("_run_child", &run_child_for_python, "args"_a, py::kw_only(), "cwd"_a = py::none(),
          "env"_a = py::none(), "capture_output"_a = false, "stdout"_a = py::none(),
          "stderr"_a = py::none(), "text"_a = false, "encoding"_a = py::none(),
          "errors"_a = py::none());
}

}  // namespace kv::child_processes
