// Child processes that this process starts and waits for (dbt, pip, an interpreter): each ends
// with this process, however this process ends, a kill -9 included.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "py/common.hpp"

namespace kv::child_processes {

// How a child is started: its working folder (this process's when none), its whole environment
// as "NAME=value" entries (this process's when none), and which of its output streams are read
// (the others are this process's own).
struct ChildSpec {
    std::optional<std::string> cwd;
    std::optional<std::vector<std::string>> env;
    bool capture_stdout = false;
    bool capture_stderr = false;
};

// What a child left: its exit status (the negative signal number when a signal ended it, as
// subprocess has it) and the bytes it wrote to the streams that were read.
struct ChildOutcome {
    int returncode = 0;
    std::string out;
    std::string err;
};

// Runs `argv` as a child process (argv[0] found on the environment's search path when it names no
// folder, as subprocess finds it) and waits for it to end, reading what it writes meanwhile. The
// child gets SIGTERM when the thread that started it ends, and so when this process ends in any
// way: the kernel sends it (Linux's parent-death signal), set in the child before the program
// starts, after which the child makes sure this process is still its parent, so that a parent gone
// in between does not leave it running. Between the fork and the program's start the child makes
// only async-signal-safe system calls: no lock that another thread of this process held at the
// fork can stop it. The calling thread waits for the child, so the child never outlives the thread
// that started it while this process lives. A stop signal (or any Python exception while waiting)
// kills the child, waits for it and passes on. A program that cannot start is the OSError of its
// errno naming the program (the working folder when that cannot be entered), as subprocess raises
// it. The GIL is released while waiting.
ChildOutcome run_child(const std::vector<std::string>& argv, const ChildSpec& spec);

// Makes this process, a Python child of another (a pool's worker, a spawned interpreter), end with
// its parent: the parent-death signal is set to SIGTERM, and when the process that started this
// one is gone already, this process gets SIGTERM at once.
void end_with_parent();

// Registers in `m`, as `_run_child`, run_child for the code that calls it through Python (so that
// tests can stand in for the programs it starts): `_run_child(args, *, cwd=None, env=None,
// capture_output=False, stdout=None, stderr=None, text=False, encoding=None, errors=None)`, the
// keywords taken as subprocess.run takes them (`stdout` and `stderr` subprocess.PIPE or None), and
// its answer a subprocess.CompletedProcess.
void register_child_runner(py::module_& m);

}  // namespace kv::child_processes
