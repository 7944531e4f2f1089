"""dbt's artifacts kept aside while a dbt run may rewrite them: a run interrupted while dbt writes
one leaves it whole, and after a failed run an artifact that dbt left cut short (a full disk) is
put back, or removed when there was none before."""

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from tests.cli.project.records import project_args
from tests.helpers import FIXTURES, one_json_line, run_cli, start_cli

EARLIER = '{"results": [{"status": "success", "unique_id": "model.p.a"}]}'
CUT = '{"results": [{"status": "succ'
NEW = '{"results": []}'


@pytest.mark.parametrize(
    "earlier, written, outcome, left",
    [
        # dbt reports the failure to write (a full disk) as a failed run: the earlier file is back.
        (EARLIER, CUT, {"STAND_IN_STDOUT": "Runtime Error", "STAND_IN_EXIT": "1"}, EARLIER),
        (EARLIER, CUT, {"STAND_IN_STDERR": "No space left on device"}, EARLIER),
        # A file the failed run began from nothing and left cut short is removed.
        (None, CUT, {"STAND_IN_EXIT": "2"}, None),
        # What a failed run wrote whole stays, as does whatever a successful run wrote.
        (EARLIER, NEW, {"STAND_IN_EXIT": "1"}, NEW),
        (EARLIER, CUT, {}, CUT),
    ],
    ids=["failure marker", "error text", "new file", "whole", "success"],
)
@pytest.mark.usefixtures("clean_env")
def test_a_failed_run_puts_back_the_artifact_it_cut_short(
    project_at, stand_in_dbt, monkeypatch, earlier, written, outcome, left
):
    project = project_at("1.4")
    target = Path(project.target_path)
    target.mkdir()
    manifest = json.dumps({"nodes": {}})
    (target / "manifest.json").write_text(manifest)
    if earlier is not None:
        (target / "run_results.json").write_text(earlier)
    monkeypatch.setenv("STAND_IN_RUN_RESULTS", written)
    for name, value in outcome.items():
        monkeypatch.setenv(name, value)

    success = project.run_dbt_command(["run"], write_json=True)[2]

    assert success is not bool(outcome)
    path = target / "run_results.json"
    assert (path.read_text() if path.exists() else None) == left
    assert (target / "manifest.json").read_text() == manifest
    assert sorted(p.name for p in target.iterdir()) == sorted(
        [".kestrovan.lock", "manifest.json"] + (["run_results.json"] if left else [])
    )


def stamp(path):
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


# A model with many columns, so that dbt's catalog is large enough to be caught while written.
WIDE_MODEL = "select " + ", ".join(f"{i} as column_{i}" for i in range(3000)) + "\n"


@pytest.mark.dbt
@pytest.mark.parametrize(
    "command, artifact", [("parse", "manifest.json"), ("docs-generate", "catalog.json")]
)
def test_an_interrupt_while_dbt_writes_an_artifact_leaves_it_whole(tiny, command, artifact):
    (tiny / "models" / "wide.sql").write_text(WIDE_MODEL)
    if command == "docs-generate":
        built = run_cli("dbt", *project_args("dbt", tiny)[1:], "run", "-s", "wide")
        assert json.loads(built.stdout)["success"], built.stdout
    args = project_args(command, tiny)
    first = run_cli(*args)
    assert one_json_line(first.stdout)["success"] is True, first.stdout
    path = tiny / "target" / artifact
    whole = len(path.read_bytes())

    # dbt empties the file, then writes it in pieces: the signal goes as soon as the file
    # changes. A try whose signal came after the write says nothing, so it is made again.
    for _ in range(6):
        before = stamp(path)
        process = start_cli(*args)
        deadline = time.monotonic() + 600
        while stamp(path) == before and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0005)
        changed = stamp(path)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=600)
        if changed is None or changed == before or changed[1] >= whole:
            continue
        assert process.returncode == 130, err.decode()[-2000:]
        assert out == b""
        json.loads(path.read_bytes())
        assert sorted(p.name for p in path.parent.iterdir() if "kestrovan-kept" in p.name) == []
        return
    pytest.skip("no signal could be timed to the write of " + artifact)


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 8 MiB of its own (tmpfs), removed after the test; the test is skipped
    where mounting is refused."""
    disk = tmp_path / "disk"
    disk.mkdir()
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(disk)],
            capture_output=True,
            timeout=60,
        )
    except FileNotFoundError:
        pytest.skip("no mount program here")
    if mounted.returncode != 0:
        pytest.skip(f"a tmpfs cannot be mounted here: {mounted.stderr.decode().strip()}")
    yield disk
    if subprocess.run(["umount", str(disk)], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)


def fill(disk, leave):
    """Fills the file system of `disk` up to `leave` bytes."""
    filler = disk / "filler"
    filler.unlink(missing_ok=True)
    room = shutil.disk_usage(disk).free - leave
    with open(filler, "wb") as file:
        try:
            while room > 0:
                room -= file.write(b"\0" * min(room, 1 << 20))
        except OSError:
            pass


@pytest.mark.dbt
def test_docs_generate_on_a_full_disk_leaves_every_artifact_whole(small_disk, tmp_path):
    """With no room left, dbt reports a failure and leaves run_results.json cut in the middle (it
    writes artifacts in place, and the new one, of many nodes, is larger than the one before):
    the program puts back the earlier one."""
    project = shutil.copytree(FIXTURES / "tiny", small_disk / "tiny")
    for number in range(60):
        (project / "models" / f"m_{number}.sql").write_text(f"select {number} as n\n")
    temp = tmp_path / "temp"
    temp.mkdir()
    args = project_args("docs-generate", project)
    first = run_cli(*args, env={"TMPDIR": str(temp)})
    assert one_json_line(first.stdout)["success"] is True, first.stdout
    # The results of an earlier, smaller run.
    earlier = b'{"results": []}'
    (project / "target" / "run_results.json").write_bytes(earlier)
    shutil.rmtree(project / "logs")
    for leave in (0, 4096, 16384):
        fill(small_disk, leave)
        done = run_cli(*args, env={"TMPDIR": str(temp)})
        assert one_json_line(done.stdout)["success"] is False, leave
        for name in ("manifest.json", "catalog.json"):
            assert json.loads((project / "target" / name).read_bytes()), (leave, name)
        assert (project / "target" / "run_results.json").read_bytes() == earlier, leave
