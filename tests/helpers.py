"""Helpers shared by the tests: the command line as a child process with clean settings, and the
processes it starts."""

import errno
import functools
import io
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import weakref
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
EXAMPLES = REPO / "examples"


FIXTURES = REPO / "tests" / "fixtures"
VENV_BIN = Path(sys.executable).parent
DBT14_BIN = REPO / ".venv-dbt14" / "bin"
# Wheels that the set-up fetches once for the tests that install into throwaway environments.
TEST_WHEELS = REPO / ".test-wheels"


def fetched_wheel(pattern):
    """The wheel of TEST_WHEELS whose file name matches `pattern`; skips the test when the set-up
    has not fetched it."""
    import pytest

    found = sorted(TEST_WHEELS.glob(pattern)) if (TEST_WHEELS / ".complete").exists() else []
    if not found:
        pytest.skip(f"{pattern} is not in {TEST_WHEELS.name} (scripts/setup fetches it)")
    return found[-1]


def unpacked_wheel(pattern, folder):
    """`folder` holding the fetched wheel matching `pattern`, unpacked (a pure-Python wheel is then
    importable with `folder` on PYTHONPATH)."""
    import zipfile

    with zipfile.ZipFile(fetched_wheel(pattern)) as wheel:
        wheel.extractall(folder)
    return folder


def cli_env(extra=None):
    env = dict(os.environ)
    # A dbt child process is found on the search path: the test interpreter's own dbt first.
    env["PATH"] = os.pathsep.join([str(VENV_BIN), env.get("PATH", "")])
    env.update({"DBT_SEND_ANONYMOUS_USAGE_STATS": "false", "DO_NOT_TRACK": "1"})
    for key in ("KESTROVAN_LOGTAIL_TOKEN", "KESTROVAN_LOGTAIL_HOST", "KESTROVAN_POSTHOG_KEY"):
        env.pop(key, None)
    if extra:
        env.update(extra)
    return env


# --- the program as a child process ------------------------------------------------------------
# Every process of the program a test starts goes through start_program: it runs in a session (and
# so a process group) of its own, which is ended whole when the test gives up on it (a time-out, a
# failure, the end of the test), and it gets SIGINT and SIGTERM as a fresh process has them, so
# that the tests' signals reach it however pytest itself was started (a background job of a
# script starts it with SIGINT ignored). A test that wants a signal ignored sets that itself.

_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

# Every process start_program started (they lead groups of their own), and those not yet looked
# at by end_programs_left_running.
_group_leaders = weakref.WeakSet()
_started = []


def _fresh_signals(then):
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOP_SIGNALS)
    for signum in _STOP_SIGNALS:
        signal.signal(signum, signal.SIG_DFL)
    if then is not None:
        then()


def start_program(argv, *, preexec=None, **popen):
    """A child process of a test (`python -m kestrovan ...`, or a command that runs it): standard
    output and error piped unless given, in a session of its own, SIGINT and SIGTERM at their
    defaults and unblocked; `preexec` runs in the child after that, before the program starts.
    The running process; give it up with stop()."""
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    process = subprocess.Popen(
        argv, start_new_session=True, preexec_fn=functools.partial(_fresh_signals, preexec), **popen
    )
    _group_leaders.add(process)
    _started.append(process)
    return process


def run_program(argv, *, input=None, timeout=600, **kwargs):
    """start_program's process run to its end (as subprocess.run with capture_output=True);
    past `timeout` seconds its whole group is ended and subprocess.TimeoutExpired raised."""
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    process = start_program(argv, **kwargs)
    try:
        out, err = process.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(process)
        raise
    return subprocess.CompletedProcess(argv, process.returncode, out, err)


def start_cli(*args, cwd=None, env=None, **kwargs):
    """`python -m kestrovan ARGS` started (see start_program) with clean settings (cli_env)."""
    return start_program(
        [sys.executable, "-m", "kestrovan", *args], cwd=cwd, env=cli_env(env), **kwargs
    )


def run_cli(*args, cwd=None, env=None, timeout=600):
    """`python -m kestrovan ARGS` as a child process; stdout and stderr as bytes."""
    return run_program(
        [sys.executable, "-m", "kestrovan", *args], cwd=cwd, env=cli_env(env), timeout=timeout
    )


def copy_project(source, tmp_path, name=None):
    """A private copy of a dbt project (its own DuckDB file and target directory)."""
    dest = Path(tmp_path) / (name or Path(source).name)
    shutil.copytree(source, dest, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*"))
    return dest


def project_options(root, *, dialect="duckdb", version="1.8", target=None):
    """The options every project command takes: the project at `root`, its target folder
    (`root/target` unless `target` is given), the dialect and the dbt version."""
    return [
        "--project-dir",
        str(root),
        "--target-dir",
        str(Path(root) / "target" if target is None else target),
        "--dialect",
        dialect,
        "--version",
        version,
    ]


def snapshot_files(root, skip=("target", "logs")):
    """Bytes of every file of a project outside dbt's own output, keyed by relative path."""
    root = Path(root)
    out = {}
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if rel.parts[0] in skip or path.suffix in (".duckdb", ".wal") or not path.is_file():
            continue
        out[str(rel)] = path.read_bytes()
    return out


def one_json_line(stdout):
    """The single JSON line a sub-command printed, parsed."""
    text = stdout.decode("ascii")
    assert text.endswith("\n") and text.count("\n") == 1, text
    return json.loads(text)


def ended_process_id():
    """The id of a process that has ended (and been reaped)."""
    done = subprocess.run(
        [sys.executable, "-c", "import os; print(os.getpid())"],
        capture_output=True,
        text=True,
        check=True,
    )
    return int(done.stdout)


class FailingStdout:
    """A standard-output stand-in whose first write fails (as a closed pipe's does); later writes
    are kept, readable with getvalue()."""

    def __init__(self):
        self._buffer = io.StringIO()
        self.failed = False

    def write(self, text):
        if not self.failed:
            self.failed = True
            raise OSError("the pipe is gone")
        return self._buffer.write(text)

    def flush(self):
        pass

    def getvalue(self):
        return self._buffer.getvalue()


def child_processes(pid):
    """The process ids of the children of process `pid` (none once it has ended)."""
    try:
        return [
            child
            for path in (Path("/proc") / str(pid)).glob("task/*/children")
            for child in path.read_text().split()
        ]
    except (FileNotFoundError, ProcessLookupError):
        return []


def live_processes_in_group(pgid):
    """(pid, command line) of every process of process group `pgid` that has not ended (an ended
    child not yet reaped by its new parent does not count)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            if int(fields[2]) == pgid and fields[0] != "Z":
                command = (entry / "cmdline").read_bytes().replace(b"\0", b" ")
                found.append((int(entry.name), command.decode(errors="replace")))
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return found


def starting_workers(pid):
    """Whether process `pid` is starting pool workers: SIGINT set aside (the pool library ignores
    it while it starts a worker), or a first worker there (a child of the multiprocessing fork
    server, or a spawned one)."""
    try:
        for line in (Path("/proc") / str(pid) / "status").read_text().splitlines():
            if line.startswith("SigIgn:") and int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1:
                return True
        for child in child_processes(pid):
            command = (Path("/proc") / child / "cmdline").read_bytes()
            if b"multiprocessing.spawn" in command or (
                b"multiprocessing.forkserver" in command and child_processes(child)
            ):
                return True
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def wait_for(condition, process, what, timeout=600, pause=0.05):
    """Waits until condition() holds while `process` runs; fails the test when the process ends
    first or the time is up."""
    import pytest

    deadline = time.monotonic() + timeout
    while not condition():
        if process.poll() is not None:
            out, err = process.communicate()
            pytest.fail(f"the process ended before {what}: {process.returncode}\n{out}\n{err}")
        if time.monotonic() > deadline:
            stop(process)
            pytest.fail(f"no {what} within {timeout} s")
        time.sleep(pause)


def finish(process, timeout=600):
    """The process's (stdout, stderr) once it has ended; fails the test (and kills the process)
    when it is still running after `timeout` seconds."""
    import pytest

    try:
        return process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(process)
        pytest.fail(f"the process did not stop within {timeout} s of the signal")


def _signal_group(pgid, signum):
    try:
        os.killpg(pgid, signum)
    except ProcessLookupError:
        pass


def group_ends(pgid, timeout):
    """Whether process group `pgid` has no live process within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while live_processes_in_group(pgid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def stop(process, grace=3):
    """Gives up on a process that start_program started: ends it and every process of its group
    (SIGTERM, then SIGKILL after `grace` seconds) and waits for it and for its output pipes."""
    if process not in _group_leaders and process.returncode is None:
        # Not in a group of its own: the process alone.
        process.kill()
    elif process.poll() is None or live_processes_in_group(process.pid):
        _signal_group(process.pid, signal.SIGTERM)
        if not group_ends(process.pid, grace):
            _signal_group(process.pid, signal.SIGKILL)
            group_ends(process.pid, 30)
    try:
        process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pass


def end_programs_left_running():
    """Ends the group of every process that start_program started since the last call and that
    still runs, or has left a process of its group running."""
    while _started:
        process = _started.pop()
        if process.poll() is None or live_processes_in_group(process.pid):
            stop(process, grace=1)


def use_up_inodes(disk):
    """Makes empty files in a folder of `disk` (a few_inodes_disk) until no other can be made:
    none of its space is taken, only its inodes."""
    folder = disk / "inodes"
    folder.mkdir()
    for number in itertools.count():
        try:
            (folder / str(number)).touch()
        except OSError as error:
            assert error.errno == errno.ENOSPC, error
            return


def fill(disk, leave):
    """Fills the file system of `disk` (a small_disk) up to `leave` bytes."""
    filler = disk / "filler"
    filler.unlink(missing_ok=True)
    room = shutil.disk_usage(disk).free - leave
    with open(filler, "wb") as file:
        try:
            while room > 0:
                room -= file.write(b"\0" * min(room, 1 << 20))
        except OSError:
            pass
