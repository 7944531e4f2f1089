"""Worker processes. The helper processes of the worker pools (the multiprocessing fork server and
resource tracker) end with the program: after an answer, after an error and after a stop signal,
even when the fork server is still loading its modules; the program runs in a session of its own, so
that every process it started is found by its process group. The helpers' files (the fork server's
socket) lie in a folder of the run's own, which a later pool removes once that run was killed; the
request that ties a process to its starter is heeded only when it names the live parent. Inside a
daemonic worker the tasks run in that process; an error that a task raises in a worker reaches the
caller whole, the same type, message and attributes as when the tasks run in the calling process."""

import errno
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import kestrovan.cli.lineage.lineage as lineage
from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import fixture_project
from tests.cli.lineage.projects import faults
from tests.cli.preview.warehouse_projects import pg_args
from tests.helpers import (
    EXAMPLES,
    copy_project,
    group_ends,
    live_processes_in_group,
    one_json_line,
    project_options,
    run_cli,
    start_cli,
    stop,
    wait_for,
)

TWO_NODES = ["model.pg_tiny.squares", "model.pg_tiny.numbers"]


def start(argv, cwd, tmp_path, env=None):
    """The program (in a session of its own); its output goes to files, which no helper keeps
    open."""
    out = open(tmp_path / "out", "wb")
    err = open(tmp_path / "err", "wb")
    with out, err:
        return start_cli(*argv, cwd=cwd, env=env, stdout=out, stderr=err)


def ended(process, tmp_path):
    """Waits for the program (not for anything it left behind); (status, stdout, stderr, the
    processes of its group still running right then)."""
    try:
        process.wait(timeout=600)
    except subprocess.TimeoutExpired:
        stop(process)
        raise
    left = live_processes_in_group(process.pid)
    return (
        process.returncode,
        (tmp_path / "out").read_bytes(),
        (tmp_path / "err").read_bytes(),
        left,
    )


def assert_answered_alone(status, out, err, left):
    assert status == 0, err.decode(errors="replace")
    assert out.startswith(b'{"success": true'), out
    assert left == []
    # Nothing the pool left was removed twice (once by the tracker, once by its owner).
    assert b"Traceback" not in err and b"leaked" not in err, err.decode(errors="replace")


def fork_server_of(pid):
    """Whether process `pid` has started the pools' fork server (which then loads its modules)."""
    return any(
        child != pid and "multiprocessing.forkserver" in command
        for child, command in live_processes_in_group(pid)
    )


def assert_stopped_alone(process, tmp_path, signum, status):
    """Stops `process` once its fork server has started; it ends with `status`, prints no answer
    and leaves no process of its group behind."""
    wait_for(lambda: fork_server_of(process.pid), process, "start of the fork server", pause=0.01)
    process.send_signal(signum)
    stopped, out, err, left = ended(process, tmp_path)
    assert stopped == status, err.decode(errors="replace")
    assert out == b""
    assert left == []


@pytest.mark.parametrize("command", ["preview", "describe", "validate"])
def test_no_helper_outlives_a_pooled_answer(pg_project, pg_built, tmp_path, command):
    process = start([command, *TWO_NODES, *pg_args(pg_project)], pg_project, tmp_path, pg_built.env)
    assert_answered_alone(*ended(process, tmp_path))


def start_lineage_workers(tmp_path):
    root = copy_project(EXAMPLES / "shop", tmp_path)
    argv = [
        "lineage",
        "model.shop.customers",
        "model.shop.orders",
        *project_options(root),
    ]
    return start(argv, root, tmp_path, {"KESTROVAN_LINEAGE_WORKERS": "2"})


@pytest.mark.dbt
def test_no_helper_outlives_lineage_workers(tmp_path):
    assert_answered_alone(*ended(start_lineage_workers(tmp_path), tmp_path))


@pytest.mark.parametrize(
    "signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"]
)
def test_no_helper_outlives_a_stop_while_the_fork_server_loads(
    pg_project, pg_built, tmp_path, signum, status
):
    process = start(
        ["preview", *TWO_NODES, *pg_args(pg_project)], pg_project, tmp_path, pg_built.env
    )
    assert_stopped_alone(process, tmp_path, signum, status)


@pytest.mark.dbt
@pytest.mark.parametrize(
    "signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"]
)
def test_no_helper_outlives_a_stop_while_the_lineage_fork_server_loads(tmp_path, signum, status):
    process = start_lineage_workers(tmp_path)
    assert_stopped_alone(process, tmp_path, signum, status)


def test_no_helper_outlives_a_project_that_cannot_be_built(pg_project, pg_built, tmp_path):
    # The fork server starts before the project is built; the build fails at once.
    (pg_project / "dbt_project.yml").write_text("name: [unclosed\n")
    process = start(
        ["preview", *TWO_NODES, *pg_args(pg_project)], pg_project, tmp_path, pg_built.env
    )
    status, out, err, left = ended(process, tmp_path)
    assert status == 1, err.decode(errors="replace")
    assert out == b""
    assert left == []


@pytest.fixture
def short_tmpdir():
    """A temporary folder of a short path (a socket's path holds about 100 bytes), removed
    afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="kv-", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.dbt
def test_what_a_killed_pool_left_in_the_temporary_folder_a_later_pool_removes(
    tmp_path, short_tmpdir
):
    env = {"KESTROVAN_LINEAGE_WORKERS": "2", "TMPDIR": str(short_tmpdir)}

    def argv(name):
        root = copy_project(EXAMPLES / "shop", tmp_path, name)
        return ["lineage", "model.shop.customers", "model.shop.orders", *project_options(root)]

    def pool_started(name):
        (tmp_path / name).mkdir()
        process = start(argv(f"shop_{name}"), tmp_path, tmp_path / name, env)
        wait_for(lambda: fork_server_of(process.pid), process, "start of the fork server")
        return process

    def left():
        return sorted(path.name.rsplit("-", 1)[0] for path in short_tmpdir.iterdir())

    killed = pool_started("killed")
    os.kill(killed.pid, signal.SIGKILL)
    killed.wait()
    assert group_ends(killed.pid, 40), live_processes_in_group(killed.pid)
    # The fork server's socket, in the killed run's own folder.
    [folder] = short_tmpdir.iterdir()
    assert folder.name.startswith(f"kestrovan-pool-{killed.pid}-")
    assert [path.name.split("-")[0] for path in folder.iterdir()] == ["listener"]

    live = pool_started("live")
    # Held still, it keeps its folder while the later run sweeps.
    os.kill(live.pid, signal.SIGSTOP)
    try:
        later = run_cli(*argv("shop_later"), cwd=tmp_path, env=env)
        assert one_json_line(later.stdout)["success"] is True, later.stderr
        assert left() == [f"kestrovan-pool-{live.pid}"]
    finally:
        os.kill(live.pid, signal.SIGCONT)
    assert_answered_alone(*ended(live, tmp_path / "live"))
    assert left() == []


PARENT_DEATH_SIGNAL = """
import ctypes
import kestrovan
found = ctypes.c_int()
ctypes.CDLL(None).prctl(2, ctypes.byref(found))  # PR_GET_PDEATHSIG
print(found.value)
"""


@pytest.mark.parametrize(
    "value", ["parent", "0", "1", "abc", "", "-1", " 1", "1x", "99999999999999999999"]
)
def test_only_a_live_parents_id_ties_a_process_to_its_parent(value):
    # The request of a pool's starter to its fork server, found in any process: the server ends
    # with its starter; any other value is no request.
    parent = str(os.getpid())
    env = {**os.environ, "KESTROVAN_POOL_SERVER_PARENT": parent if value == "parent" else value}
    done = subprocess.run(
        [sys.executable, "-c", PARENT_DEATH_SIGNAL], env=env, capture_output=True, timeout=120
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert int(done.stdout) == (signal.SIGTERM if value == "parent" else 0)


def lineage_in_pool_worker(root):
    os.environ["KESTROVAN_LINEAGE_WORKERS"] = "3"
    col, _, errors, _ = get_lineage(faults.open_project(Path(root)), None)
    return len(col["links"]), len(errors)


def test_inside_a_daemonic_worker_the_models_run_in_that_process(faults_root):
    expected = get_lineage(faults.open_project(faults_root), None)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        links, errors = pool.apply(lineage_in_pool_worker, (str(faults_root),))
    assert (links, errors) == (len(expected[0]["links"]), len(expected[2]))


MISSING = "/nowhere/compiled/model.sql"


def unreadable_model(shared, k, sql):
    """The per-model analysis failing on a file; the worker gets it by name."""
    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), MISSING)


@pytest.mark.parametrize("workers", ["1", "2"], ids=["here", "two-workers"])
def test_an_error_of_the_analysis_arrives_whole(tmp_path, clean_env, monkeypatch, workers):
    project = fixture_project(tmp_path, "postgres")
    monkeypatch.setenv("KESTROVAN_LINEAGE_WORKERS", workers)
    monkeypatch.setattr(lineage, "_analyse_model", unreadable_model)

    with pytest.raises(FileNotFoundError) as raised:
        get_lineage(project, None)

    # Its file too, which an error rebuilt from its type and arguments alone would lose.
    assert str(raised.value) == f"[Errno 2] No such file or directory: '{MISSING}'"
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, MISSING)
