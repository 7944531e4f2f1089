"""Locks on the target directory shared by several processes and threads: calls at the same time
on an unbuilt project build its artifacts one after another and read them only whole, a call
waiting for another's build stops on SIGTERM, and threads that wait leave the lock free. A folder,
a link or a hard link in place of the lock file is never followed: a writer names it, a reader goes
on; a writer for which there is no room to make the lock file is refused, saying so."""

import contextlib
import fcntl
import json
import os
import subprocess
import sys

import pytest

from tests.bad_files import failed_run, kestrovan, run
from tests.cli.project.records import built_tiny_on, in_thread, project_args
from tests.helpers import (
    EXAMPLES,
    copy_project,
    fill,
    one_json_line,
    project_options,
    run_cli,
    start_cli,
    use_up_inodes,
)

CALLS = 8


@pytest.mark.dbt
def test_simultaneous_lineage_calls_on_an_unbuilt_project_all_succeed(tmp_path):
    shop = copy_project(EXAMPLES / "shop", tmp_path)
    assert not (shop / "target").exists()
    args = [
        "lineage",
        "model.shop.customers",
        *project_options(shop),
        "--table-only",
    ]
    processes = [start_cli(*args, cwd=shop) for _ in range(CALLS)]
    answers = []
    for process in processes:
        out, err = process.communicate(timeout=1200)
        assert process.returncode == 0, err.decode(errors="replace")
        answers.append(json.loads(out))
    assert [answer["success"] for answer in answers] == [True] * CALLS, answers
    # Every call saw the same whole artifacts.
    assert all(summary(answer) == summary(answers[0]) for answer in answers)
    assert "model.shop.stg_orders" in summary(answers[0])[1]


def summary(answer):
    """File paths, nodes and edges of a table-only answer, independent of their order."""
    graph = answer["stdout"]["table_lineage"]
    return (
        answer["stdout"]["original_file_paths"],
        sorted(node["id"] for node in graph["nodes"]),
        sorted((link["source"], link["target"]) for link in graph["links"]),
    )


def waiting_for_lock(pid, inode):
    """Whether process `pid` waits for a flock on the file with `inode` (/proc/locks lists waiters
    with "->")."""
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "->" in fields and fields[fields.index("->") + 1] == "FLOCK":
                rest = fields[fields.index("->") + 1 :]
                if rest[3] == str(pid) and rest[4].rsplit(":", 1)[-1] == str(inode):
                    return True
    return False


def test_a_call_waiting_for_another_calls_build_stops_on_sigterm(tmp_path):
    import os
    import signal
    import time

    shop = copy_project(EXAMPLES / "shop", tmp_path)
    target = shop / "target"
    target.mkdir()
    with open(target / ".kestrovan.lock", "w") as held:
        # Another call is building: it holds the target directory's lock.
        fcntl.flock(held, fcntl.LOCK_EX)
        process = start_cli(
            "lineage",
            "model.shop.customers",
            *project_options(shop, target=target),
            cwd=shop,
        )
        inode = os.fstat(held.fileno()).st_ino
        deadline = time.monotonic() + 600
        while not waiting_for_lock(process.pid, inode):
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "the call never waited for the lock"
            time.sleep(0.05)
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=300)
    assert process.returncode == 143, err.decode(errors="replace")
    assert out == b""
    assert not (target / "manifest.json").exists()


def lock_is_free(lock_file):
    """Whether another process can take the target directory's lock exclusively at once."""
    probe = subprocess.run(
        [
            sys.executable,
            "-c",
            "import fcntl, sys; fcntl.flock(open(sys.argv[1]), fcntl.LOCK_EX | fcntl.LOCK_NB)",
            str(lock_file),
        ],
        capture_output=True,
    )
    return probe.returncode == 0


def new_project(root):
    from kestrovan.cli.project import DBTProject

    return DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.8")


def test_two_threads_that_wait_for_the_lock_leave_it_free(make_root, monkeypatch):
    import os
    import time

    import orjson

    root = make_root()
    target = root / "target"
    target.mkdir()
    (target / "run_results.json").write_text('{"results": []}')
    projects = [new_project(root), new_project(root)]
    loads = orjson.loads

    def slow_loads(data):
        # Reading takes a while, so that both threads hold the lock at once.
        time.sleep(0.2)
        return loads(data)

    monkeypatch.setattr(orjson, "loads", slow_loads)
    failures = []
    with open(target / ".kestrovan.lock", "w") as held:
        # Another call writes: both readers of this process wait for it, at the same time.
        fcntl.flock(held, fcntl.LOCK_EX)
        threads = [in_thread(project.get_run_results, failures) for project in projects]
        inode = os.fstat(held.fileno()).st_ino
        deadline = time.monotonic() + 60
        while not waiting_for_lock(os.getpid(), inode):
            assert time.monotonic() < deadline, "no thread waited for the lock"
            time.sleep(0.01)
        time.sleep(0.3)
        fcntl.flock(held, fcntl.LOCK_UN)
    for thread in threads:
        thread.join(60)
        assert not thread.is_alive()
    assert failures == []
    assert [project.run_results for project in projects] == [{"results": []}] * 2
    assert lock_is_free(target / ".kestrovan.lock")


def test_a_thread_reads_only_after_another_threads_build(make_root, monkeypatch):
    import threading

    from kestrovan.cli.project import DBTProject

    root = make_root()
    target = root / "target"
    building, finish = threading.Event(), threading.Event()

    def slow_parse(self, *args, **kwargs):
        # dbt writes its artifacts while the build holds the lock exclusively.
        building.set()
        assert finish.wait(60)
        (target / "run_results.json").write_text('{"results": []}')
        return "", "", True

    monkeypatch.setattr(DBTProject, "dbt_parse", slow_parse)
    builder, reader = new_project(root), new_project(root)
    failures = []
    build = in_thread(lambda: builder.mount_manifest(read=False), failures)
    assert building.wait(60)
    read = in_thread(reader.get_run_results, failures)
    read.join(0.5)
    assert read.is_alive(), "the reader did not wait for the writing thread"
    finish.set()
    for thread in (build, read):
        thread.join(60)
        assert not thread.is_alive()
    assert failures == []
    assert reader.run_results == {"results": []}
    assert lock_is_free(target / ".kestrovan.lock")


# What a cloned project may carry in place of the lock file, and how the refusal names it.
IN_PLACE_OF_THE_LOCK = {
    "folder": "a folder",
    "dangling link": "a symbolic link",
    "link to a file": "a symbolic link",
    "hard link": "a hard link",
}


def put_in_place_of_the_lock(target, kind, outside):
    """Puts `kind` where the lock file goes; returns the lock's path."""
    lock = target / ".kestrovan.lock"
    if kind == "folder":
        lock.mkdir()
    elif kind == "dangling link":
        lock.symlink_to(outside / "nologin")
    else:
        (outside / "mine").write_text("mine")
        if kind == "hard link":
            os.link(outside / "mine", lock)
        else:
            lock.symlink_to(outside / "mine")
    return lock


def entry(path):
    """What stands at `path`, a link not followed: its file, its kind and its number of names."""
    status = os.lstat(path)
    return status.st_ino, status.st_mode, status.st_nlink


@contextlib.contextmanager
def held_by_another_program(folder):
    """Another program's flock on each file of `folder` while the block runs: whatever reaches one
    of them and waits for its lock waits for good."""
    files = [open(path) for path in sorted(folder.iterdir()) if path.is_file()]
    try:
        for file in files:
            fcntl.flock(file, fcntl.LOCK_EX)
        yield
    finally:
        for file in files:
            file.close()


@pytest.fixture
def outside(tmp_path):
    """A folder of the user's beside the project, which no run may write into."""
    folder = tmp_path / "outside"
    folder.mkdir()
    return folder


def contents(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir()}


@pytest.mark.parametrize("command", [("parse",), ("dbt", "build")], ids=" ".join)
@pytest.mark.parametrize("kind", IN_PLACE_OF_THE_LOCK)
def test_a_writer_refuses_what_stands_in_place_of_the_lock(
    make_root, stand_in_dbt, tmp_path, outside, kind, command
):
    """Unlocked, a failed run's artifacts kept aside would be taken by a second run; so a run that
    writes artifacts says what to remove before dbt starts, and follows no link."""
    root = make_root()
    target = root / "target"
    target.mkdir()
    (target / "manifest.json").write_text('{"nodes": {}}')
    lock = put_in_place_of_the_lock(target, kind, outside)
    before, standing = contents(outside), entry(lock)
    options = project_options(root, version="1.4")
    args = [command[0], *options, *command[1:]] if command[0] == "dbt" else [*command, *options]

    with held_by_another_program(outside):
        message = failed_run(kestrovan(*args, env={"PATH": os.environ["PATH"]}))

    assert message == (
        f"The target directory's lock cannot be taken: '{lock}' is {IN_PLACE_OF_THE_LOCK[kind]}, "
        "not a file; remove it and run again"
    )
    assert not (tmp_path / "record" / "args").exists()
    assert contents(outside) == before
    assert entry(lock) == standing
    assert sorted(p.name for p in target.iterdir()) == [".kestrovan.lock", "manifest.json"]
    assert (target / "manifest.json").read_text() == '{"nodes": {}}'


READ_RUN_RESULTS = """
import sys
from kestrovan.cli.project import DBTProject
print(DBTProject(dbt_root_path=sys.argv[1], dialect="duckdb", version="1.8").get_run_results())
"""


@pytest.mark.parametrize("kind", IN_PLACE_OF_THE_LOCK)
def test_a_reader_goes_on_beside_what_stands_in_place_of_the_lock(make_root, outside, kind):
    root = make_root()
    target = root / "target"
    target.mkdir()
    (target / "run_results.json").write_text('{"results": []}')
    put_in_place_of_the_lock(target, kind, outside)
    before = contents(outside)

    # In a process of its own: a reader that waited for another program's lock would never end.
    with held_by_another_program(outside):
        done = run([sys.executable, "-c", READ_RUN_RESULTS, str(root)], timeout=60)
    assert (done.returncode, done.stdout) == (0, b"{'results': []}\n"), done.stderr.decode()
    assert contents(outside) == before


@pytest.mark.dbt
def test_a_writer_with_no_room_to_make_the_lock_is_refused_before_dbt_starts(
    few_inodes_disk, tmp_path
):
    """A fresh clone on a disk with neither a free inode nor free space: the lock file cannot be
    made, and a run that writes artifacts says so before dbt starts, instead of letting dbt cut
    them short unguarded. No target folder can be made there either."""
    project, env = built_tiny_on(few_inodes_disk, tmp_path)
    target = project / "target"
    lock = target / ".kestrovan.lock"
    lock.unlink()
    earlier = {p.name: p.read_bytes() for p in target.iterdir() if p.is_file()}
    fill(few_inodes_disk, 0)
    use_up_inodes(few_inodes_disk)

    for command in (("docs-generate",), ("dbt", "--write-json", "build")):
        done = run_cli(*project_args(command[0], project, *command[1:]), env=env)
        answer = one_json_line(done.stdout)
        assert {p.name: p.read_bytes() for p in target.iterdir() if p.is_file()} == earlier
        assert (answer["success"], answer["stderr"]) == (
            False,
            f"[Errno 28] No space left on device: '{lock}'",
        ), command

    target.rename(project / "target_before")
    done = run_cli(*project_args("docs-generate", project), env=env)
    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (
        False,
        f"[Errno 28] No space left on device: '{target}'",
    )
