"""The processes the tests start (tests/helpers.py): they get SIGINT and SIGTERM as a fresh process
has them, whatever the test run was started with, and a test that gives up on one ends its whole
process group, helpers that ignore SIGTERM included. The signal tests pass with the whole test run
started with SIGINT ignored, as a background job of a script starts it."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from tests.helpers import (
    end_programs_left_running,
    live_processes_in_group,
    run_program,
    start_program,
    stop,
)

REPO = Path(__file__).resolve().parents[1]

# The child's own view of its signals and session: "SigIgn SigBlk session-id".
SIGNALS_SEEN = (
    "import os\n"
    "lines = open('/proc/self/status').read().splitlines()\n"
    "fields = dict(line.split(':\\t', 1) for line in lines)\n"
    "print(fields['SigIgn'], fields['SigBlk'], os.getsid(0))\n"
)


def has(mask, signum):
    return int(mask, 16) >> (signum - 1) & 1 == 1


@pytest.fixture
def stop_signals_ignored_and_blocked():
    """This process ignores SIGINT and blocks SIGINT and SIGTERM for the test."""
    ignored = signal.signal(signal.SIGINT, signal.SIG_IGN)
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        signal.signal(signal.SIGINT, ignored)


def test_a_started_program_gets_the_stop_signals_of_a_fresh_process(
    stop_signals_ignored_and_blocked,
):
    process = start_program([sys.executable, "-c", SIGNALS_SEEN])
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err.decode()
    ignored, blocked, session = out.decode().split()
    for signum in (signal.SIGINT, signal.SIGTERM):
        assert not has(ignored, signum) and not has(blocked, signum), (signum, ignored, blocked)
    # A session, and so a process group, of its own.
    assert int(session) == process.pid


# A program with a helper process that ignores SIGTERM (as the pools' fork server does while it
# starts): it prints the helper's id, then works for longer than any test waits.
WITH_A_STUBBORN_HELPER = (
    "import signal, subprocess, sys, time\n"
    "helper = subprocess.Popen([sys.executable, '-c', 'import signal, time; "
    "signal.signal(signal.SIGTERM, signal.SIG_IGN); print(1, flush=True); time.sleep(600)'],"
    " stdout=subprocess.PIPE)\n"
    "helper.stdout.readline()\n"
    "print(helper.pid, flush=True)\n"
    "time.sleep(600)\n"
)


def give_up_by_stop(process):
    stop(process)


def give_up_at_the_end_of_the_test(process):
    end_programs_left_running()


@pytest.mark.parametrize("give_up", [give_up_by_stop, give_up_at_the_end_of_the_test])
def test_giving_up_on_a_program_ends_its_whole_group(give_up):
    process = start_program([sys.executable, "-c", WITH_A_STUBBORN_HELPER])
    helper = int(process.stdout.readline())
    assert {pid for pid, _ in live_processes_in_group(process.pid)} == {process.pid, helper}
    give_up(process)
    assert process.returncode is not None
    assert live_processes_in_group(process.pid) == []


def test_a_run_past_its_time_limit_ends_its_whole_group(tmp_path):
    # The program's id (its group's) goes to a file: the run's output is lost with the time-out.
    noted = tmp_path / "pid"
    program = WITH_A_STUBBORN_HELPER.replace(
        "print(helper.pid, flush=True)", f"open({str(noted)!r}, 'w').write(str(os.getpid()))"
    )
    with pytest.raises(subprocess.TimeoutExpired):
        run_program([sys.executable, "-c", "import os\n" + program], timeout=10)
    assert live_processes_in_group(int(noted.read_text())) == []


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


# The tests that failed or hung when the test run inherited an ignored SIGINT.
SIGNAL_TESTS = [
    "tests/py/test_signals.py::test_signal_while_the_extension_starts[SIGINT]",
    "tests/py/test_signals.py::test_an_interrupt_through_code_run_from_text_exits_130",
]


def test_the_signal_tests_pass_in_a_test_run_started_with_sigint_ignored(tmp_path):
    env = {key: value for key, value in os.environ.items() if not key.startswith("PYTEST_")}
    done = run_program(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "--basetemp",
            str(tmp_path / "inner"),
            *(f"{REPO / test}" for test in SIGNAL_TESTS),
        ],
        cwd=tmp_path,
        env=env,
        preexec=ignore_sigint,
        timeout=900,
    )
    report = (done.stdout + done.stderr).decode(errors="replace")
    assert done.returncode == 0, report[-4000:]
    assert f"{len(SIGNAL_TESTS)} passed" in report, report[-4000:]
