"""Worker processes. The helper processes of the worker pools (the multiprocessing fork server and
resource tracker) end with the program: after an answer, after an error and after a stop signal,
even when the fork server is still loading its modules; the program runs in a session of its own, so
that every process it started is found by its process group. The helpers' files (the fork server's
socket) lie in a folder of the run's own, which a later pool removes once that run was killed; the
request that ties a process to its starter is heeded only when it names the live parent. Inside a
daemonic worker the tasks run in that process; an error that a task raises in a worker reaches the
caller whole, the same type, message and attributes as when the tasks run in the calling process."""

import errno
import json
import multiprocessing
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import kestrovan.cli.lineage.lineage as lineage
from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import copy_fixture, fixture_project
from tests.cli.lineage.projects import faults
from tests.cli.preview.warehouse_projects import pg_args
from tests.helpers import (
    EXAMPLES,
    FIXTURES,
    REPO,
    cli_env,
    copy_project,
    group_ends,
    live_processes_in_group,
    one_json_line,
    project_options,
    run_cli,
    start_cli,
    start_program,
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


# Two models of a fixture whose artifacts are all there: lineage in a pool of two workers, with no
# dbt run.
POOL_MODELS = ["model.shop_pg.customer_orders", "model.shop_pg.revenue_by_country"]
# The longest path of a socket (sun_path less its closing NUL), and the name multiprocessing gives
# each socket in the pool's folder.
SOCKET_PATH_BYTES = 107
SOCKET_NAME = "/listener-XXXXXXXX"


def pool_lineage(tmp_path, tmpdir):
    """The command line of lineage in a pool of two workers on a copy of the fixture, and the
    environment with `tmpdir` as TMPDIR."""
    root = copy_fixture(tmp_path, "postgres")
    argv = ["lineage", *POOL_MODELS, *project_options(root, dialect="postgres")]
    return argv, {"KESTROVAN_LINEAGE_WORKERS": "2", "TMPDIR": str(tmpdir)}


@pytest.fixture
def long_tmpdir(tmp_path):
    """A temporary folder too long for a folder of the pool's sockets below it."""
    folder = tmp_path / ("t" * max(1, 90 - len(str(tmp_path))))
    folder.mkdir()
    return folder


def test_a_pool_under_a_long_temporary_folder_takes_a_shorter_one(tmp_path, long_tmpdir):
    argv, env = pool_lineage(tmp_path, long_tmpdir)
    done = run_cli(*argv, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert one_json_line(done.stdout)["success"] is True, done.stdout
    assert list(long_tmpdir.iterdir()) == []


def in_a_mount_namespace(setup, argv, **popen):
    """`argv` started after the shell commands `setup`, in a mount namespace of its own: what they
    mount is seen there alone. Skipped where no such namespace can be made."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare program here")
    own = ["unshare", "--mount", "--propagation", "private"]
    tried = subprocess.run([*own, "true"], capture_output=True)
    if tried.returncode != 0:
        pytest.skip("no mount namespace can be made here: " + tried.stderr.decode().strip())
    script = "set -e\n" + setup + '\nexec "$@"\n'
    return start_program([*own, "sh", "-c", script, "sh", *argv], **popen)


# A run killed while its fork server starts, under a TMPDIR too long for the pool's folder, then a
# later run. Printed as JSON: what the killed run left in /tmp (the names in each folder of its
# own), whether the later run answered, and what is left then.
KILLED_UNDER_A_LONG_TMPDIR = """
import json, os, shutil, signal, sys, time
from pathlib import Path
from tests.helpers import group_ends, live_processes_in_group, one_json_line, run_cli, start_cli

fixture, options = sys.argv[1], json.loads(sys.argv[2])
tmpdir = Path("/tmp") / ("t" * 90)
shutil.copytree(fixture, tmpdir / "project")
argv = [*options, "--project-dir", str(tmpdir / "project"), "--target-dir",
        str(tmpdir / "project" / "target")]
env = {"KESTROVAN_LINEAGE_WORKERS": "2", "TMPDIR": str(tmpdir)}
killed = start_cli(*argv, cwd=tmpdir, env=env)
while not any("multiprocessing.forkserver" in command
              for pid, command in live_processes_in_group(killed.pid) if pid != killed.pid):
    assert killed.poll() is None, killed.communicate()
    time.sleep(0.01)
os.kill(killed.pid, signal.SIGKILL)
killed.wait()
assert group_ends(killed.pid, 40)

def left():
    return [sorted(os.listdir(p)) for p in Path("/tmp").glob(f"kestrovan-pool-{killed.pid}-*")]

after_kill = left()
later = run_cli(*argv, cwd=tmpdir, env=env)
print(json.dumps([after_kill, one_json_line(later.stdout)["success"], left()]))
"""


def own_tmp_keeping(*paths):
    """Shell commands that mount an empty /tmp of the namespace's own, each of `paths` that lies
    under the machine's /tmp (the checkout, the venv) bound back in place through a descriptor of
    the folder that the mount hides."""
    lines = ["exec 3</tmp", "mount -t tmpfs tmpfs /tmp"]
    for path in sorted({Path(p).resolve() for p in paths}):
        if not path.is_relative_to("/tmp"):
            continue
        inside = shlex.quote(str(path.relative_to("/tmp")))
        lines += [
            f"mkdir -p {shlex.quote(str(path))}",
            f"mount --no-canonicalize --bind /proc/self/fd/3/{inside} {shlex.quote(str(path))}",
        ]
    lines.append("exec 3<&-")
    return "\n".join(lines)


def test_what_a_killed_pool_left_in_the_shorter_folder_a_later_pool_removes():
    # In a /tmp of the test's own, where no other run on the machine sweeps.
    options = ["lineage", *POOL_MODELS, "--dialect", "postgres", "--version", "1.8"]
    process = in_a_mount_namespace(
        own_tmp_keeping(REPO, sys.prefix),
        [sys.executable, "-c", KILLED_UNDER_A_LONG_TMPDIR, str(FIXTURES / "lineage_postgres")]
        + [json.dumps(options)],
        cwd=REPO,
    )
    out, err = process.communicate(timeout=600)
    assert process.returncode == 0, err.decode(errors="replace")
    after_kill, later_answered, after_later = json.loads(out)
    # The killed run's folder, with the fork server's socket, until the later run.
    assert [[name.split("-")[0] for name in names] for names in after_kill] == [["listener"]]
    assert (later_answered, after_later) == (True, [])


# The temporary folder (TMPDIR) a writable mount of its own, /tmp read-only around it, and
# /var/tmp and /usr/tmp read-only file systems.
NO_SHORT_FOLDER = """
mount --bind "$TMPDIR" "$TMPDIR"
mount --rbind /tmp /tmp
mount -o remount,ro,bind /tmp
for folder in /var/tmp /usr/tmp; do
    if [ -d "$folder" ]; then mount -t tmpfs -o ro tmpfs "$folder"; fi
done
"""


def test_a_pool_with_no_short_temporary_folder_names_tmpdir_and_the_limit(long_tmpdir):
    argv, env = pool_lineage(long_tmpdir, long_tmpdir)
    process = in_a_mount_namespace(
        NO_SHORT_FOLDER,
        [sys.executable, "-m", "kestrovan", *argv],
        cwd=long_tmpdir,
        env=cli_env(env),
    )
    out, err = process.communicate(timeout=600)
    assert process.returncode == 0, err.decode(errors="replace")
    # The folder's path: TMPDIR, "/" and kestrovan-pool-<process id>-<six letters>.
    limit = SOCKET_PATH_BYTES - len(SOCKET_NAME) - len(f"/kestrovan-pool-{process.pid}-XXXXXX")
    assert one_json_line(out) == {
        "success": False,
        "stdout": "",
        "stderr": "No temporary folder is short enough for the sockets of the worker pool: "
        f"TMPDIR ('{long_tmpdir}') is {len(str(long_tmpdir))} bytes long, more than the {limit} "
        "that leave room for them, and no shorter temporary folder (/tmp, /var/tmp, /usr/tmp) can "
        f"be written into. Set TMPDIR to a folder of at most {limit} bytes.",
    }


# The parent-death signal of a process that imported kestrovan, and of a child it forks then.
PARENT_DEATH_SIGNALS = """
import ctypes
import os
import kestrovan

def found():
    value = ctypes.c_int()
    ctypes.CDLL(None).prctl(2, ctypes.byref(value))  # PR_GET_PDEATHSIG
    return value.value

read, write = os.pipe()
if os.fork() == 0:
    os.write(write, str(found()).encode())
    os._exit(0)
os.wait()
print(found(), os.read(read, 16).decode())
"""

TIED = signal.SIGTERM


@pytest.mark.parametrize(
    "value, own, forked",
    [
        # The server ends with its starter, and each worker it forks with the server.
        ("parent", TIED, TIED),
        # A starter that the server is not to end with (not its main thread): the workers only.
        ("parent:workers", 0, TIED),
        ("0", 0, 0),
        ("0:workers", 0, 0),
        ("1", 0, 0),
        ("1:workers", 0, 0),
        ("parent:all", 0, 0),
        ("abc", 0, 0),
        ("", 0, 0),
        ("-1", 0, 0),
        (" 1", 0, 0),
        ("1x", 0, 0),
        ("99999999999999999999", 0, 0),
    ],
)
def test_only_a_live_parents_id_ties_a_process_or_its_children(value, own, forked):
    # The request of a pool's starter to its fork server, found in any process: any other value
    # is no request and ties nothing, the process itself or the children it forks.
    env = {
        **os.environ,
        "KESTROVAN_POOL_SERVER_PARENT": value.replace("parent", str(os.getpid())),
    }
    done = subprocess.run(
        [sys.executable, "-c", PARENT_DEATH_SIGNALS], env=env, capture_output=True, timeout=120
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout.split() == [str(int(own)).encode(), str(int(forked)).encode()]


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
