"""Child processes that the program starts and waits for: each ends with the program, however the
program ends, a kill -9 included."""

import os
import signal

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
