"""A stop that the run's own way out cannot finish (a dbt worker thread blocked in open() of a pipe,
work that swallows every exception) still ends the program within a bound, with its clean-up done
and no process of its group left."""

import contextlib
import json
import os
import signal
import subprocess
import textwrap
import time

import pytest

from tests.helpers import live_processes_in_group, project_options, start_cli, wait_for
from tests.py import stopped_programs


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


def dbt_writing_the_sql_of(slow_shop, node_id):
    """dbt is about to write the node's compiled SQL: its log says so."""
    log = slow_shop / "logs" / "dbt.log"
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
    slow_shop, tmp_path, command, signum, status
):
    argv = [
        *command,
        *project_options(slow_shop),
    ]
    process = start_in_session(
        argv, slow_shop, tmp_path, stopped_programs.site_env(tmp_path, PIPE_AFTER_THE_CHECK)
    )
    with group_killed_on_failure(process):
        wait_for(
            lambda: dbt_writing_the_sql_of(slow_shop, "model.shop.orders"),
            process,
            "the write of the compiled SQL",
        )
        time.sleep(1)
        stopped, out, err, left = stopped_within(process, tmp_path, signum, 60)
    assert stopped == status, err.decode(errors="replace")
    assert out == b""
    assert left == []
    assert stopped_programs.temporary_macros(slow_shop) == []
    # The artifacts of before are back, and their copies gone.
    assert list((slow_shop / "target").glob("*kestrovan-kept*")) == []
    for name in ("manifest.json", "run_results.json"):
        if (slow_shop / "target" / name).exists():
            json.loads((slow_shop / "target" / name).read_bytes())


# Loaded at start-up through PYTHONPATH, after the profile patch above: the macro run's dbt starts
# a child process of its own and never comes back, whatever is raised into it.
RUN_THAT_SWALLOWS_STOPS = stopped_programs.PATCHING_SITECUSTOMIZE + textwrap.dedent("""\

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


@pytest.mark.parametrize("signum, status", stopped_programs.STOPS)
@pytest.mark.dbt
def test_a_stop_that_the_work_swallows_still_ends_the_program_and_its_clean_up_is_done(
    slow_shop, tmp_path, signum, status
):
    private_root = tmp_path / "tmp"
    private_root.mkdir()
    env = {
        **stopped_programs.site_env(tmp_path, RUN_THAT_SWALLOWS_STOPS),
        "TMPDIR": str(private_root),
    }
    original = (slow_shop / "profiles.yml").read_bytes()
    argv = [
        "preview",
        "model.shop.orders",
        "--no-recompile",
        *project_options(slow_shop),
    ]
    process = start_in_session(argv, slow_shop, tmp_path, env)
    with group_killed_on_failure(process):
        # The stop comes once the run swallows stops: its child is running.
        wait_for(
            lambda: (
                stopped_programs.temporary_macros(slow_shop)
                and stopped_programs.patched_profile_holds(private_root, b"kv_patched")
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
    assert stopped_programs.temporary_macros(slow_shop) == []
    assert stopped_programs.result_files(slow_shop) == []
    assert (slow_shop / "profiles.yml").read_bytes() == original
    assert list(private_root.iterdir()) == []
