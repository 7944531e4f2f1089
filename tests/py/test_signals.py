"""Interrupts and termination of a real `python -m kestrovan` process at any moment (while the
compiled core loads, in the middle of a dbt run or a long query, while pool workers start): the
process stops as interrupted (130 for SIGINT, 143 for SIGTERM) with nothing on standard output,
and leaves no temporary macro, no result file and no patched profile behind. Once its answer line
is out, a signal only ends it sooner, with status 0; a SIGINT it was started with ignored stays
ignored."""

import os
import shlex
import signal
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
    project_options,
    start_cli,
    start_program,
    starting_workers,
    wait_for,
)
from tests.py.stopped_programs import (
    PATCHING_SITECUSTOMIZE,
    STOPS,
    patched_profile_holds,
    result_files,
    site_env,
    temporary_macros,
)


def start_preview(slow_shop, env=None, version="1.8"):
    return start_cli(
        "preview",
        "model.shop.slow",
        *project_options(slow_shop, version=version),
        cwd=slow_shop,
        env=env,
    )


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
def test_signal_during_a_macro_run_stops_and_removes_the_macro(slow_shop, signum, status, version):
    env = (
        {"PATH": os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])}
        if version == "1.4"
        else None
    )
    process = start_preview(slow_shop, env=env, version=version)
    wait_for(lambda: temporary_macros(slow_shop), process, "temporary macro")
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(slow_shop) == []
    assert result_files(slow_shop) == []


@pytest.mark.parametrize("signum, status", STOPS)
@pytest.mark.dbt
def test_signal_during_a_patched_run_leaves_no_patched_profile(slow_shop, tmp_path, signum, status):
    private_root = tmp_path / "tmp"
    private_root.mkdir()
    env = {**site_env(tmp_path, PATCHING_SITECUSTOMIZE), "TMPDIR": str(private_root)}
    original = (slow_shop / "profiles.yml").read_bytes()
    process = start_preview(slow_shop, env=env)
    # The macro run has started once its file exists and dbt's profile holds the patched schema.
    wait_for(
        lambda: temporary_macros(slow_shop) and patched_profile_holds(private_root, b"kv_patched"),
        process,
        "patched macro run",
    )
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert (slow_shop / "profiles.yml").read_bytes() == original
    assert temporary_macros(slow_shop) == []
    # The private copy (it holds the user's credentials) is gone with its folder.
    assert list(private_root.iterdir()) == []


# Runs for hours: a program that stops soon after the signal has cancelled it.
ENDLESS_MODEL = "select sum(a.i * b.i) as total from range(3000000) a(i), range(3000000) b(i)\n"


def macro_query_running(slow_shop):
    """dbt has sent the macro run's query: its log shows it after the macro run's first entry."""
    log = slow_shop / "logs" / "dbt.log"
    text = log.read_text(errors="replace") if log.exists() else ""
    start = text.find("On macro_")
    return start >= 0 and "range(3000000)" in text[start:]


@pytest.mark.parametrize("signum, status", STOPS)
@pytest.mark.dbt
def test_signal_during_a_long_query_cancels_it(slow_shop, signum, status):
    (slow_shop / "models" / "slow.sql").write_text(ENDLESS_MODEL)
    process = start_preview(slow_shop)
    wait_for(lambda: macro_query_running(slow_shop), process, "running query")
    process.send_signal(signum)
    out, err = finish(process, timeout=30)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(slow_shop) == []
    assert result_files(slow_shop) == []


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


def test_an_interrupt_through_code_run_from_text_exits_130(slow_shop, tmp_path):
    site = site_env(tmp_path, INTERRUPT_IN_TEXT_CODE)
    process = start_preview(slow_shop, env=site)
    out, err = finish(process)
    assert process.returncode == 130, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(slow_shop) == []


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
def test_signal_while_the_extension_starts(slow_shop, signum, status):
    process = start_preview(slow_shop)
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
    slow_shop, tmp_path, moment, signum, argv, answer
):
    site = site_env(tmp_path, SIGNAL_AFTER_THE_ANSWER[moment].format(signum=int(signum)))
    if argv[0] == "get":
        argv = [
            *argv,
            *project_options(slow_shop),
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


def test_an_inherited_ignored_sigint_stays_ignored_from_start_to_end(slow_shop):
    argv = [
        "get",
        "dialect",
        *project_options(slow_shop),
    ]
    process = start_ignoring_sigint(argv, slow_shop)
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
def test_sigterm_still_stops_a_run_whose_sigint_is_ignored(slow_shop):
    argv = [
        "preview",
        "model.shop.slow",
        *project_options(slow_shop),
    ]
    process = start_ignoring_sigint(argv, slow_shop)
    wait_for(lambda: temporary_macros(slow_shop), process, "temporary macro")
    process.send_signal(signal.SIGINT)
    # Had the SIGINT counted, the run would already be stopping as interrupted (130).
    time.sleep(1)
    process.send_signal(signal.SIGTERM)
    out, err = finish(process)
    assert process.returncode == 143, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(slow_shop) == []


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


def test_a_stopped_program_does_not_wait_for_a_busy_library_thread(slow_shop, tmp_path):
    site = site_env(tmp_path, BUSY_THREAD_THEN_INTERRUPT)
    process = start_preview(slow_shop, env=site)
    out, err = finish(process, timeout=60)
    assert process.returncode == 130, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(slow_shop) == []
