"""Interrupts and termination of a real `python -m kestrovan` process at any moment (while the
compiled core loads, in the middle of a dbt run or a long query, while pool workers start): the
process stops as interrupted (130 for SIGINT, 143 for SIGTERM) with nothing on standard output,
and leaves no temporary macro, no result file and no patched profile behind. Once its answer line
is out, a signal only ends it sooner, with status 0; a SIGINT it was started with ignored stays
ignored. A stop that dbt's run does not let end (a worker thread blocked in open() of a pipe, work
that swallows every exception) still ends the program within a bound, with its clean-up done and
no process of its group left."""

import contextlib
import json
import os
import shlex
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from tests.helpers import (
    DBT14_BIN,
    EXAMPLES,
    cli_env,
    copy_project,
    finish,
    live_processes_in_group,
    project_options,
    start_cli,
    start_program,
    starting_workers,
    wait_for,
)

# Long enough to be caught running whatever the machine's load; an interrupted run never finishes
# it.
SLOW_MODEL = "select sum(a.i * b.i) as total from range(200000) a(i), range(200000) b(i)\n"

# A user's profile written the way people write them: comment, quotes, extra spaces. Only a file
# put back byte for byte compares equal afterwards.
PROFILES = textwrap.dedent("""\
    # the shop's warehouse
    shop:
      target: dev
      outputs:
        dev:
          type: "duckdb"
          path: 'shop.duckdb'
          schema: main
          threads:    1
    """)

# Loaded at start-up through PYTHONPATH: every dbt run of the process goes through the product's
# temporary schema patch of profiles.yml, as the CI build's runs do.
PATCHING_SITECUSTOMIZE = textwrap.dedent("""\
    from kestrovan.cli.project import DBTProject

    _run = DBTProject.run_dbt_command

    def _run_in_schema(project, command, cli_args=None, write_json=False, dbt_cache=False,
                       use_manifest_obj=False, defer=False, force_terminal=False,
                       ci_schema="kv_patched"):
        return _run(project, command, cli_args, write_json, dbt_cache, use_manifest_obj, defer,
                    force_terminal)

    _patched = DBTProject.set_schema_temporarily("ci_schema")(_run_in_schema)

    def run_dbt_command(self, *args, **kwargs):
        return _patched(self, *args, **kwargs)

    DBTProject.run_dbt_command = run_dbt_command
    """)


def site_env(tmp_path, code):
    """The environment of a process that runs `code` at its start (as its sitecustomize)."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(code)
    return {"PYTHONPATH": str(site)}


@pytest.fixture
def shop(tmp_path):
    root = copy_project(EXAMPLES / "shop", tmp_path)
    (root / "models" / "slow.sql").write_text(SLOW_MODEL)
    (root / "profiles.yml").write_text(PROFILES)
    return root


def start_preview(shop, env=None, version="1.8"):
    return start_cli(
        "preview",
        "model.shop.slow",
        *project_options(shop, version=version),
        cwd=shop,
        env=env,
    )


def temporary_macros(shop):
    return sorted((shop / "macros").glob("*.kestrovan.sql"))


def result_files(shop):
    return sorted((shop / "target").glob("preview_*.json"))


STOPS = [
    pytest.param(signal.SIGINT, 130, id="SIGINT"),
    pytest.param(signal.SIGTERM, 143, id="SIGTERM"),
]


# dbt's in-process runner (1.5 on) and the dbt child process (before 1.5).
RUNNERS = [
    pytest.param("1.8", id="in-process"),
    pytest.param(
        "1.4",
        id="child-process",
        marks=pytest.mark.skipif(
            not (DBT14_BIN / "dbt").exists(), reason="the dbt 1.4 environment is missing"
        ),
    ),
]


@pytest.mark.parametrize("version", RUNNERS)
@pytest.mark.parametrize("signum, status", STOPS)
@pytest.mark.dbt
def test_signal_during_a_macro_run_stops_and_removes_the_macro(shop, signum, status, version):
    env = (
        {"PATH": os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])}
        if version == "1.4"
        else None
    )
    process = start_preview(shop, env=env, version=version)
    wait_for(lambda: temporary_macros(shop), process, "temporary macro")
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(shop) == []
    assert result_files(shop) == []


def patched_profile_holds(root, text):
    """Whether a patched profile that a live run gave dbt (in its private folder) holds `text`."""
    for path in root.glob("kestrovan-profile-*/profiles.yml"):
        try:
            if text in path.read_bytes():
                return True
        except FileNotFoundError:  # that run has just ended
            pass
    return False


@pytest.mark.parametrize("signum, status", STOPS)
@pytest.mark.dbt
def test_signal_during_a_patched_run_leaves_no_patched_profile(shop, tmp_path, signum, status):
    private_root = tmp_path / "tmp"
    private_root.mkdir()
    env = {**site_env(tmp_path, PATCHING_SITECUSTOMIZE), "TMPDIR": str(private_root)}
    original = (shop / "profiles.yml").read_bytes()
    process = start_preview(shop, env=env)
    # The macro run has started once its file exists and dbt's profile holds the patched schema.
    wait_for(
        lambda: temporary_macros(shop) and patched_profile_holds(private_root, b"kv_patched"),
        process,
        "patched macro run",
    )
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert (shop / "profiles.yml").read_bytes() == original
    assert temporary_macros(shop) == []
    # The private copy (it holds the user's credentials) is gone with its folder.
    assert list(private_root.iterdir()) == []


# Runs for hours: a program that stops soon after the signal has cancelled it.
ENDLESS_MODEL = "select sum(a.i * b.i) as total from range(3000000) a(i), range(3000000) b(i)\n"


def macro_query_running(shop):
    """dbt has sent the macro run's query: its log shows it after the macro run's first entry."""
    log = shop / "logs" / "dbt.log"
    text = log.read_text(errors="replace") if log.exists() else ""
    start = text.find("On macro_")
    return start >= 0 and "range(3000000)" in text[start:]


@pytest.mark.parametrize("signum, status", STOPS)
@pytest.mark.dbt
def test_signal_during_a_long_query_cancels_it(shop, signum, status):
    (shop / "models" / "slow.sql").write_text(ENDLESS_MODEL)
    process = start_preview(shop)
    wait_for(lambda: macro_query_running(shop), process, "running query")
    process.send_signal(signum)
    out, err = finish(process, timeout=30)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(shop) == []
    assert result_files(shop) == []


# Libraries build functions from text at run time (dataclasses, mashumaro's serialisers): here the
# interrupt arrives while such code runs and leaves through it, which CPython records as an
# unhandled interrupt of the whole program.
INTERRUPT_IN_TEXT_CODE = textwrap.dedent("""\
    import os
    import signal

    from kestrovan.cli.project import DBTProject

    _run = DBTProject.run_dbt_command

    def run_dbt_command(self, *args, **kwargs):
        exec("os.kill(os.getpid(), signal.SIGINT)\\nwhile True: pass",
             {"os": os, "signal": signal})
        return _run(self, *args, **kwargs)

    DBTProject.run_dbt_command = run_dbt_command
    """)


def test_an_interrupt_through_code_run_from_text_exits_130(shop, tmp_path):
    site = site_env(tmp_path, INTERRUPT_IN_TEXT_CODE)
    process = start_preview(shop, env=site)
    out, err = finish(process)
    assert process.returncode == 130, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(shop) == []


@pytest.mark.dbt
def test_an_interrupt_while_the_workers_start_stops_the_program(tmp_path):
    root = copy_project(EXAMPLES / "shop", tmp_path)
    process = start_cli(
        "lineage",
        "model.shop.customers",
        "model.shop.orders",
        *project_options(root),
        cwd=root,
        env={"KESTROVAN_LINEAGE_WORKERS": "2"},
    )
    wait_for(lambda: starting_workers(process.pid), process, "start of the workers", pause=0.005)
    process.send_signal(signal.SIGINT)
    out, err = finish(process)
    assert process.returncode == 130, (out + err).decode(errors="replace")
    assert out == b""


def extension_loading(pid):
    try:
        return "_core" in (Path("/proc") / str(pid) / "maps").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False


@pytest.mark.parametrize("signum, status", STOPS)
def test_signal_while_the_extension_starts(shop, signum, status):
    process = start_preview(shop)
    wait_for(lambda: extension_loading(process.pid), process, "extension start", pause=0.001)
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert b"Traceback" not in err and b"Error" not in err, err.decode(errors="replace")


# A signal that comes once the answer line is out: right after it is flushed (the program's
# handler takes it there, as it would take a real one), or while the interpreter shuts down (the
# function registered first at exit runs last).
SIGNAL_AFTER_THE_ANSWER = {
    "after-flush": textwrap.dedent("""\
        import signal
        import sys

        class SignalAfterTheAnswer:
            def __init__(self, stream):
                self._stream, self._line, self._sent = stream, "", False

            def write(self, text):
                self._line += text
                return self._stream.write(text)

            def flush(self):
                self._stream.flush()
                if self._line.endswith("\\n") and not self._sent:
                    self._sent = True
                    try:
                        signal.raise_signal({signum})
                    except BaseException:
                        pass

            def __getattr__(self, name):
                return getattr(self._stream, name)

        sys.stdout = SignalAfterTheAnswer(sys.stdout)
        """),
    "at-shut-down": textwrap.dedent("""\
        import atexit
        import os

        atexit.register(os.kill, os.getpid(), {signum})
        """),
}

ANSWERS = [
    pytest.param(["--version"], b"Kestrovan CLI Version: ", id="version"),
    pytest.param(["get", "dialect"], b'{"success": true, "stdout": "duckdb"', id="get"),
]


@pytest.mark.parametrize("moment", sorted(SIGNAL_AFTER_THE_ANSWER))
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("argv, answer", ANSWERS)
def test_a_signal_after_the_answer_ends_the_run_as_succeeded(
    shop, tmp_path, moment, signum, argv, answer
):
    site = site_env(tmp_path, SIGNAL_AFTER_THE_ANSWER[moment].format(signum=int(signum)))
    if argv[0] == "get":
        argv = [
            *argv,
            *project_options(shop),
        ]
    process = start_cli(*argv, cwd=tmp_path, env=site)
    out, err = finish(process)
    assert process.returncode == 0, (out + err).decode(errors="replace")
    assert out.startswith(answer) and out.count(b"\n") == 1 and out.endswith(b"\n"), out
    assert b"Traceback" not in err, err.decode(errors="replace")


def start_ignoring_sigint(argv, cwd):
    """The program as a shell script's background job starts it: with SIGINT ignored (by the
    shell, whatever the tests were started with)."""
    command = " ".join(shlex.quote(word) for word in [sys.executable, "-m", "kestrovan", *argv])
    return start_program(["sh", "-c", f"trap '' INT; exec {command}"], cwd=cwd, env=cli_env())


def test_an_inherited_ignored_sigint_stays_ignored_from_start_to_end(shop):
    argv = [
        "get",
        "dialect",
        *project_options(shop),
    ]
    process = start_ignoring_sigint(argv, shop)
    # While the compiled core loads, while the program works and while it ends.
    wait_for(lambda: extension_loading(process.pid), process, "extension start", pause=0.001)
    while process.poll() is None:
        try:
            process.send_signal(signal.SIGINT)
        except ProcessLookupError:
            break
        time.sleep(0.02)
    out, err = finish(process)
    assert process.returncode == 0, (out + err).decode(errors="replace")
    assert out == b'{"success": true, "stdout": "duckdb", "stderr": ""}\n'


@pytest.mark.dbt
def test_sigterm_still_stops_a_run_whose_sigint_is_ignored(shop):
    argv = [
        "preview",
        "model.shop.slow",
        *project_options(shop),
    ]
    process = start_ignoring_sigint(argv, shop)
    wait_for(lambda: temporary_macros(shop), process, "temporary macro")
    process.send_signal(signal.SIGINT)
    # Had the SIGINT counted, the run would already be stopping as interrupted (130).
    time.sleep(1)
    process.send_signal(signal.SIGTERM)
    out, err = finish(process)
    assert process.returncode == 143, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(shop) == []


# A library's thread that is still at work when the stop comes (a query the stop cut off, a pool
# thread the interpreter takes for ended): the stopped program does not wait for it, nor shut the
# interpreter down under it.
BUSY_THREAD_THEN_INTERRUPT = textwrap.dedent("""\
    import os
    import signal
    import threading
    import time

    from kestrovan.cli.project import DBTProject

    threading.Thread(target=time.sleep, args=(600,), name="busy-library-thread").start()

    _run = DBTProject.run_dbt_command

    def run_dbt_command(self, *args, **kwargs):
        os.kill(os.getpid(), signal.SIGINT)
        return _run(self, *args, **kwargs)

    DBTProject.run_dbt_command = run_dbt_command
    """)


def test_a_stopped_program_does_not_wait_for_a_busy_library_thread(shop, tmp_path):
    site = site_env(tmp_path, BUSY_THREAD_THEN_INTERRUPT)
    process = start_preview(shop, env=site)
    out, err = finish(process, timeout=60)
    assert process.returncode == 130, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(shop) == []


# --- a stop that the run's own way out cannot finish ----------------------------------------------


def start_in_session(argv, cwd, tmp_path, env=None):
    """The program in a session of its own, so that every process it starts is found by its
    process group; its output goes to files, which nothing it leaves behind keeps open."""
    with open(tmp_path / "out", "wb") as out, open(tmp_path / "err", "wb") as err:
        return start_cli(*argv, cwd=cwd, env=env, stdout=out, stderr=err)


@contextlib.contextmanager
def group_killed_on_failure(process):
    """Kills the program's whole process group when the test gives up on it."""
    try:
        yield
    except BaseException:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        raise


def stopped_within(process, tmp_path, signum, seconds):
    """Sends `signum`; (status, stdout, stderr, processes of its group still running) once the
    program has ended, which must be within `seconds`."""
    process.send_signal(signum)
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the program did not end within {seconds} s of the signal")
    # What it started ends with it, not later.
    time.sleep(1)
    return (
        process.returncode,
        (tmp_path / "out").read_bytes(),
        (tmp_path / "err").read_bytes(),
        live_processes_in_group(process.pid),
    )


def dbt_writing_the_sql_of(shop, node_id):
    """dbt is about to write the node's compiled SQL: its log says so."""
    log = shop / "logs" / "dbt.log"
    text = log.read_text(errors="replace") if log.exists() else ""
    return f'Writing injected SQL for node "{node_id}"' in text


# Loaded at start-up through PYTHONPATH: once the files dbt uses have been checked, as a compile
# starts, the compiled SQL of the model orders becomes a pipe. The dbt worker thread that writes it
# blocks in open() for good, and dbt's main thread waits for that thread.
PIPE_AFTER_THE_CHECK = textwrap.dedent("""\
    import os

    from kestrovan.cli.project import DBTProject

    _runner = DBTProject.dbt_runner

    def dbt_runner(self, command, *args, **kwargs):
        if "compile" in command or "docs" in command:
            path = os.path.join(self.target_path, "compiled", "shop", "models", "marts",
                                "orders.sql")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if os.path.lexists(path):
                os.remove(path)
            os.mkfifo(path)
        return _runner(self, command, *args, **kwargs)

    DBTProject.dbt_runner = dbt_runner
    """)

BLOCKED_RUNS = [
    pytest.param(["compile", "model.shop.orders"], signal.SIGTERM, 143, id="compile-SIGTERM"),
    pytest.param(["compile", "model.shop.orders"], signal.SIGINT, 130, id="compile-SIGINT"),
    pytest.param(["docs-generate"], signal.SIGTERM, 143, id="docs-generate-SIGTERM"),
    pytest.param(["preview", "model.shop.orders"], signal.SIGINT, 130, id="preview-SIGINT"),
    pytest.param(
        ["dbt", "--no-force-terminal", "compile", "-s", "orders"],
        signal.SIGTERM,
        143,
        id="dbt-SIGTERM",
    ),
]


@pytest.mark.parametrize("command, signum, status", BLOCKED_RUNS)
@pytest.mark.dbt
def test_a_stop_ends_an_in_process_run_that_dbt_blocks_on_a_pipe(
    shop, tmp_path, command, signum, status
):
    argv = [
        *command,
        *project_options(shop),
    ]
    process = start_in_session(argv, shop, tmp_path, site_env(tmp_path, PIPE_AFTER_THE_CHECK))
    with group_killed_on_failure(process):
        wait_for(
            lambda: dbt_writing_the_sql_of(shop, "model.shop.orders"),
            process,
            "the write of the compiled SQL",
        )
        time.sleep(1)
        stopped, out, err, left = stopped_within(process, tmp_path, signum, 60)
    assert stopped == status, err.decode(errors="replace")
    assert out == b""
    assert left == []
    assert temporary_macros(shop) == []
    # The artifacts of before are back, and their copies gone.
    assert list((shop / "target").glob("*kestrovan-kept*")) == []
    for name in ("manifest.json", "run_results.json"):
        if (shop / "target" / name).exists():
            json.loads((shop / "target" / name).read_bytes())


# Loaded at start-up through PYTHONPATH, after the profile patch above: the macro run's dbt starts
# a child process of its own and never comes back, whatever is raised into it.
RUN_THAT_SWALLOWS_STOPS = PATCHING_SITECUSTOMIZE + textwrap.dedent("""\

    import subprocess
    import time

    _runner = DBTProject.dbt_runner

    def dbt_runner(self, command, *args, **kwargs):
        if "run-operation" not in command:
            return _runner(self, command, *args, **kwargs)
        # A stop that lands inside Popen is swallowed too, and the child is started again.
        child = None
        while True:
            try:
                if child is None:
                    child = subprocess.Popen(["sleep", "600"])
                time.sleep(1000)
            except BaseException:
                pass

    DBTProject.dbt_runner = dbt_runner
    """)


@pytest.mark.parametrize("signum, status", STOPS)
@pytest.mark.dbt
def test_a_stop_that_the_work_swallows_still_ends_the_program_and_its_clean_up_is_done(
    shop, tmp_path, signum, status
):
    private_root = tmp_path / "tmp"
    private_root.mkdir()
    env = {**site_env(tmp_path, RUN_THAT_SWALLOWS_STOPS), "TMPDIR": str(private_root)}
    original = (shop / "profiles.yml").read_bytes()
    argv = [
        "preview",
        "model.shop.orders",
        "--no-recompile",
        *project_options(shop),
    ]
    process = start_in_session(argv, shop, tmp_path, env)
    with group_killed_on_failure(process):
        # The stop comes once the run swallows stops: its child is running.
        wait_for(
            lambda: (
                temporary_macros(shop)
                and patched_profile_holds(private_root, b"kv_patched")
                and any(
                    line.startswith("sleep 600") for _, line in live_processes_in_group(process.pid)
                )
            ),
            process,
            "patched macro run",
        )
        stopped, out, err, left = stopped_within(process, tmp_path, signum, 60)
    assert stopped == status, err.decode(errors="replace")
    assert out == b""
    # The sleeping child is gone with the program.
    assert left == []
    assert temporary_macros(shop) == []
    assert result_files(shop) == []
    assert (shop / "profiles.yml").read_bytes() == original
    assert list(private_root.iterdir()) == []
