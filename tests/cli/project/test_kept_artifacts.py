"""dbt's artifacts kept aside while a dbt run may rewrite them: a run interrupted while dbt writes
one leaves it whole, and after a failed run an artifact that dbt left cut short (a full disk) is
put back, or removed when there was none before, as is a catalog that lost its nodes. Only whole
JSON kept aside is put back, and anything but a file under a name aside refuses the run."""

import json
import os
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

from tests.bad_files import failed_run, kestrovan
from tests.cli.project.records import built_tiny_on, project_args
from tests.helpers import (
    fill,
    group_ends,
    live_processes_in_group,
    one_json_line,
    project_options,
    run_cli,
    start_cli,
    wait_for,
)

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


@pytest.mark.parametrize(
    "kept, left, restored",
    [
        # dbt had cut the file short, or had not begun it (no room for a copy in its place).
        (EARLIER, CUT, EARLIER),
        (EARLIER, None, EARLIER),
        # dbt had finished a new one.
        (EARLIER, NEW, NEW),
        # What is not whole JSON under the name aside (a project may carry it) never takes an
        # artifact's place.
        ("garbage", None, None),
        ("garbage", NEW, NEW),
    ],
    ids=["cut", "missing", "whole", "garbage for missing", "garbage for whole"],
)
@pytest.mark.usefixtures("clean_env")
def test_a_killed_runs_artifact_aside_is_put_back_by_the_next_reader(
    project_at, kept, left, restored
):
    project = project_at("1.4")
    target = Path(project.target_path)
    target.mkdir()
    (target / ".run_results.json.kestrovan-kept").write_text(kept)
    if left is not None:
        (target / "run_results.json").write_text(left)

    assert project.get_run_results() == (None if restored is None else json.loads(restored))
    assert sorted(p.name for p in target.iterdir()) == [".kestrovan.lock"] + (
        ["run_results.json"] if restored else []
    )


@pytest.mark.usefixtures("clean_env")
def test_a_link_in_the_place_of_an_artifact_aside_is_left_alone(project_at, tmp_path):
    project = project_at("1.4")
    target = Path(project.target_path)
    target.mkdir()
    mine = tmp_path / "mine.json"
    mine.write_text(EARLIER)
    (target / ".run_results.json.kestrovan-kept").symlink_to(mine)

    assert project.get_run_results() is None
    assert (target / ".run_results.json.kestrovan-kept").readlink() == mine
    assert mine.read_text() == EARLIER


@pytest.mark.parametrize("kind", ["folder", "link"])
@pytest.mark.parametrize(
    "command", [("parse",), ("docs-generate",), ("compile", "model.proj.a")], ids=" ".join
)
def test_a_run_that_cannot_keep_an_artifact_aside_is_refused(
    make_root, stand_in_dbt, tmp_path, command, kind
):
    """Anything but a file under an artifact's name aside is named in a failed run before dbt
    starts: the artifact could not be kept there."""
    root = make_root()
    target = root / "target"
    target.mkdir()
    (target / "manifest.json").write_text(json.dumps({"nodes": {}}))
    (target / "run_results.json").write_text(EARLIER)
    kept = target / ".run_results.json.kestrovan-kept"
    if kind == "folder":
        kept.mkdir()
    else:
        (tmp_path / "mine.json").write_text(EARLIER)
        kept.symlink_to(tmp_path / "mine.json")

    done = kestrovan(
        *command, *project_options(root, version="1.4"), env={"PATH": os.environ["PATH"]}
    )

    what = "a folder" if kind == "folder" else "a symbolic link"
    assert failed_run(done) == (
        f"The earlier run_results.json cannot be kept aside while dbt runs: '{kept}' is {what}, "
        "not a file; remove it and run again"
    )
    assert not (tmp_path / "record" / "args").exists()
    assert (target / "run_results.json").read_text() == EARLIER
    assert (target / "manifest.json").read_text() == json.dumps({"nodes": {}})
    assert kept.is_dir() if kind == "folder" else kept.readlink() == tmp_path / "mine.json"
    assert sorted(p.name for p in target.iterdir()) == sorted(
        [".kestrovan.lock", kept.name, "manifest.json", "run_results.json"]
    )


CATALOG = json.dumps({"nodes": {"model.proj.a": {"unique_id": "model.proj.a", "columns": {}}}})
# What dbt writes when it could not read the warehouse's catalog: whole, without any node.
NO_NODES = json.dumps({"nodes": {}, "sources": {}, "errors": ["Catalog query failed"]})
OTHER_NODES = json.dumps(
    {"nodes": {"model.proj.b": {"unique_id": "model.proj.b", "columns": {}}}, "errors": ["x"]}
)


@pytest.mark.parametrize(
    "written, status, left",
    [
        (NO_NODES, "1", CATALOG),
        # What the failed run found of the catalog, and whatever a run that succeeded wrote, stays.
        (OTHER_NODES, "1", OTHER_NODES),
        (NO_NODES, "0", NO_NODES),
    ],
    ids=["failed without nodes", "failed with nodes", "succeeded without nodes"],
)
@pytest.mark.parametrize("command", [("docs-generate",), ("dbt", "docs", "generate")], ids=" ".join)
def test_a_failed_run_keeps_the_catalog_whose_nodes_it_lost(
    make_root, stand_in_dbt, command, written, status, left
):
    root = make_root()
    target = root / "target"
    target.mkdir()
    (target / "catalog.json").write_text(CATALOG)
    env = {
        "PATH": os.environ["PATH"],
        "STAND_IN_ARTIFACT": "catalog.json",
        "STAND_IN_ARTIFACT_TEXT": written,
        "STAND_IN_EXIT": status,
    }
    options = project_options(root, version="1.4")
    args = [command[0], *options, *command[1:]] if command[0] == "dbt" else [*command, *options]

    done = kestrovan(*args, env=env)

    assert one_json_line(done.stdout)["success"] is (status == "0"), done.stdout
    assert (target / "catalog.json").read_text() == left
    assert sorted(p.name for p in target.iterdir()) == [".kestrovan.lock", "catalog.json"]


def test_a_run_killed_with_9_costs_no_artifact(make_root, stand_in_dbt, monkeypatch, tmp_path):
    """Killed while dbt runs, after dbt cut the run results short: the next run puts the earlier
    ones back and leaves nothing aside."""
    root = make_root()
    target = root / "target"
    target.mkdir()
    (target / "manifest.json").write_text(json.dumps({"nodes": {}}))
    (target / "run_results.json").write_text(EARLIER)
    args = ("parse", *project_options(root, version="1.4"))
    env = {"PATH": os.environ["PATH"], "STAND_IN_RUN_RESULTS": CUT, "STAND_IN_SLEEP": "600"}
    process = start_cli(*args, env=env)
    wait_for((tmp_path / "record" / "pid").exists, process, "the dbt child", timeout=120)
    os.kill(process.pid, signal.SIGKILL)
    process.wait()
    assert group_ends(process.pid, 10), live_processes_in_group(process.pid)
    assert (target / "run_results.json").read_text() == CUT

    done = run_cli(*args, env={"PATH": os.environ["PATH"]})
    assert one_json_line(done.stdout)["success"] is True, done.stdout
    assert (target / "run_results.json").read_text() == EARLIER
    assert sorted(p.name for p in target.iterdir()) == [
        ".kestrovan.lock",
        "manifest.json",
        "run_results.json",
    ]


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


NO_ROOM = r"\[Errno 28\] No space left on device: '{}/(logs/dbt\.log|target(/[a-z_]+\.json)?)'"


def artifacts(target):
    """The bytes of each file of dbt's in the target folder (its own folders left out)."""
    return {p.name: p.read_bytes() for p in target.iterdir() if p.is_file()}


@pytest.mark.dbt
@pytest.mark.parametrize(
    "command",
    [
        ("docs-generate",),
        ("preview", "model.tiny.stg_items"),
        ("dbt", "run"),
        ("dbt", "build"),
        ("dbt", "--no-force-terminal", "build"),
    ],
    ids=["docs-generate", "preview", "dbt run", "dbt build", "dbt build in-process"],
)
def test_a_run_on_a_full_disk_leaves_every_artifact_whole(small_disk, tmp_path, command):
    """With no room for a copy of the manifest (about 500 KiB here), a failed run still costs no
    artifact: each one there before is there after it and whole JSON, the earlier one wherever
    dbt did not finish a new one. The answer leads with the path that found no room."""
    project, env = built_tiny_on(small_disk, tmp_path, more_models=60)
    target = project / "target"
    assert len((target / "manifest.json").read_bytes()) > 400_000
    # The earlier run results, smaller than any the command writes.
    (target / "run_results.json").write_bytes(b'{"results": []}')
    args = project_args(command[0], project, *command[1:])
    for leave in (0, 16 << 10, 100 << 10):
        shutil.rmtree(project / "logs", ignore_errors=True)
        earlier = artifacts(target)
        fill(small_disk, leave)
        done = run_cli(*args, env=env)
        answer = one_json_line(done.stdout)
        assert answer["success"] is False, (leave, done.stdout)
        # The answer says first what found no room, not Python's trace of a log record lost.
        first = answer["stderr"].split("\n")[0]
        assert re.fullmatch(NO_ROOM.format(re.escape(str(project))), first), (leave, first)
        after = artifacts(target)
        assert sorted(after) == sorted(earlier), leave
        for name, content in after.items():
            if name.endswith(".json") and content != earlier[name]:
                assert json.loads(content), (leave, name)
