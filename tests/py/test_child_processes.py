"""Child processes that the program starts and waits for: the runner answers as subprocess.run
does, in the folder and environment given, names the program or folder it cannot start, and ends
its child when a stop comes while it waits; each child ends with the program, however the program
ends, a kill -9 included."""

import os
import signal
import subprocess
import sys

import pytest

from kestrovan.cli.utils.functions import _run_child
from tests.helpers import group_ends, live_processes_in_group, project_options, start_cli, wait_for


def test_a_child_process_ends_with_the_program_killed(
    make_root, stand_in_dbt, monkeypatch, tmp_path
):
    """The program killed with SIGKILL while its dbt child runs: the child gets SIGTERM from the
    kernel and ends within seconds, instead of running on (and holding the warehouse's locks)."""
    root = make_root()
    monkeypatch.setenv("STAND_IN_SLEEP", "600")
    process = start_cli("dbt", *project_options(root), "run", env={"PATH": os.environ["PATH"]})
    wait_for((tmp_path / "record" / "pid").exists, process, "the dbt child", timeout=120)
    [child] = stand_in_dbt("pid")
    assert os.getpgid(int(child)) == process.pid

    os.kill(process.pid, signal.SIGKILL)
    process.wait()
    assert group_ends(process.pid, 10), live_processes_in_group(process.pid)


SPEAK = "import sys; sys.stdout.write('a\\r\\nb\\rc'); sys.stderr.write('e\\xe9')"


def test_the_runner_answers_as_subprocess_run_does(tmp_path):
    argv = [sys.executable, "-c", SPEAK]
    for kwargs in (
        {"capture_output": True},
        {"capture_output": True, "text": True, "encoding": "utf-8"},
        {"capture_output": True, "encoding": "ascii", "errors": "replace"},
        {"stdout": subprocess.PIPE, "text": True},
    ):
        mine, theirs = _run_child(argv, **kwargs), subprocess.run(argv, **kwargs)
        assert (mine.args, mine.returncode, mine.stdout, mine.stderr) == (
            theirs.args,
            theirs.returncode,
            theirs.stdout,
            theirs.stderr,
        ), kwargs


def test_the_child_has_the_folder_and_the_environment_given(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "where"
    program.write_text('#!/bin/sh\npwd -P\nprintf "%s" "$ONLY"\n')
    program.chmod(0o755)
    # The bare name is found on the search path of the environment given, not this process's.
    done = _run_child(
        ["where"],
        cwd=tmp_path,
        env={"PATH": str(bin_dir), "ONLY": "this"},
        capture_output=True,
        text=True,
    )
    assert (done.returncode, done.stdout) == (0, f"{os.path.realpath(tmp_path)}\nthis")


@pytest.mark.parametrize(
    "argv, cwd, named",
    [
        (["/no/such/program"], None, "/no/such/program"),
        (["no-such-program-anywhere"], None, "no-such-program-anywhere"),
        ([sys.executable, "-c", "pass"], "/no/such/folder", "/no/such/folder"),
    ],
    ids=["path", "search path", "folder"],
)
def test_a_child_that_cannot_start_is_the_error_of_its_program_or_folder(argv, cwd, named):
    with pytest.raises(FileNotFoundError) as caught:
        _run_child(argv, cwd=cwd, capture_output=True)
    assert caught.value.filename == named


@pytest.mark.parametrize(
    "argv, cwd, env",
    [
        ([sys.executable, "-c", "pass\0x"], None, None),
        ([sys.executable, "-c", "pass"], "/tmp\0/x", None),
        ([sys.executable, "-c", "pass"], None, {"NA\0ME": "x"}),
        ([sys.executable, "-c", "pass"], None, {"NAME": "va\0lue"}),
    ],
    ids=["argument", "folder", "variable name", "variable value"],
)
def test_a_nul_is_refused_as_subprocess_refuses_it(argv, cwd, env):
    """exec would see only the text before the NUL: the child would run with a cut argument."""
    for run in (_run_child, subprocess.run):
        with pytest.raises(ValueError, match="embedded null byte"):
            run(argv, cwd=cwd, env=env, capture_output=True)


WAIT_FOR_A_CHILD = """
import os, sys
from kestrovan.cli.utils.functions import _run_child
try:
    _run_child(["sleep", "600"], stdout=-1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_a_stop_while_waiting_ends_the_child_and_passes_on(tmp_path):
    from tests.helpers import child_processes, finish, start_program, wait_for

    process = start_program([sys.executable, "-c", WAIT_FOR_A_CHILD])
    wait_for(lambda: child_processes(process.pid), process, "the child", timeout=60)
    [child] = child_processes(process.pid)
    process.send_signal(signal.SIGINT)
    out, err = finish(process, timeout=60)
    assert (process.returncode, out) == (0, b"interrupted\n"), err
    assert not os.path.exists(f"/proc/{child}")
