"""Helpers shared by the tests: the command line as a child process with clean settings."""

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
EXAMPLES = REPO / "examples"


FIXTURES = REPO / "tests" / "fixtures"
VENV_BIN = Path(sys.executable).parent
DBT14_BIN = REPO / ".venv-dbt14" / "bin"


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


def run_cli(*args, cwd=None, env=None, timeout=600):
    """`python -m kestrovan ARGS` as a child process; stdout and stderr as bytes."""
    return subprocess.run(
        [sys.executable, "-m", "kestrovan", *args],
        cwd=cwd,
        env=cli_env(env),
        capture_output=True,
        timeout=timeout,
    )


def copy_project(source, tmp_path, name=None):
    """A private copy of a dbt project (its own DuckDB file and target directory)."""
    import shutil

    dest = Path(tmp_path) / (name or Path(source).name)
    shutil.copytree(source, dest, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*"))
    return dest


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
    import json

    text = stdout.decode("ascii")
    assert text.endswith("\n") and text.count("\n") == 1, text
    return json.loads(text)


def pg_database(postgres):
    """A database of its own on the session's PostgreSQL server, dropped afterwards (a context
    manager yielding its connection facts)."""
    import contextlib
    import secrets

    import psycopg2

    @contextlib.contextmanager
    def scope():
        facts = {**postgres, "dbname": f"kv_{secrets.token_hex(6)}"}
        admin = psycopg2.connect(**postgres)
        admin.autocommit = True
        try:
            with admin.cursor() as cursor:
                cursor.execute(f"create database {facts['dbname']}")
            yield facts
            with admin.cursor() as cursor:
                cursor.execute(f"drop database if exists {facts['dbname']} with (force)")
        finally:
            admin.close()

    return scope()


class FailingStdout:
    """A standard-output stand-in whose first write fails (as a closed pipe's does); later writes
    are kept, readable with getvalue()."""

    def __init__(self):
        import io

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
        return [child for path in (Path("/proc") / str(pid)).glob("task/*/children")
                for child in path.read_text().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def starting_workers(pid):
    """Whether process `pid` is starting pool workers: SIGINT set aside (the pool library ignores
    it while it starts a worker), or a first worker there (a child of the multiprocessing fork
    server, or a spawned one)."""
    import signal

    try:
        for line in (Path("/proc") / str(pid) / "status").read_text().splitlines():
            if line.startswith("SigIgn:") and int(line.split()[1], 16) >> (signal.SIGINT - 1) & 1:
                return True
        for child in child_processes(pid):
            command = (Path("/proc") / child / "cmdline").read_bytes()
            if b"multiprocessing.spawn" in command or (
                    b"multiprocessing.forkserver" in command and child_processes(child)):
                return True
    except (FileNotFoundError, ProcessLookupError):
        pass
    return False


def wait_for(condition, process, what, timeout=600, pause=0.05):
    """Waits until condition() holds while `process` runs; fails the test when the process ends
    first or the time is up."""
    import time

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


def stop(process):
    """Kills the process; its output pipes may stay open a while in its worker processes."""
    process.kill()
    try:
        process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pass
