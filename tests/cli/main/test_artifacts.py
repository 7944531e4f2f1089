"""dbt's artifacts seen through the command line: a run interrupted while dbt writes one leaves it
whole, a manifest cut short by a killed run is built again, a failed build reports dbt's own
failure instead of the missing file, and a run on a full disk leaves every artifact whole."""

import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from tests.helpers import FIXTURES, copy_project, one_json_line, project_options, run_cli, start_cli

pytestmark = pytest.mark.dbt


@pytest.fixture
def tiny(tmp_path, clean_env):
    return copy_project(FIXTURES / "tiny", tmp_path)


def project_args(command, root, *extra):
    return (
        command,
        *project_options(root),
        *extra,
    )


def stamp(path):
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


# A model with many columns, so that dbt's catalog is large enough to be caught while written.
WIDE_MODEL = "select " + ", ".join(f"{i} as column_{i}" for i in range(3000)) + "\n"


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


def test_lineage_builds_again_a_manifest_cut_short(tiny):
    # What a run killed with -9 while dbt wrote the manifest leaves behind.
    first = run_cli(*project_args("parse", tiny))
    assert one_json_line(first.stdout)["success"] is True
    manifest = tiny / "target" / "manifest.json"
    manifest.write_bytes(manifest.read_bytes()[:792])

    done = run_cli(*project_args("lineage", tiny, "model.tiny.stg_items"))
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    answer = one_json_line(done.stdout)
    assert answer["success"] is True, answer["stderr"]
    assert "model.tiny.stg_items" in answer["stdout"]["original_file_paths"]
    assert json.loads(manifest.read_bytes())["nodes"]


# The project's profile has no target of the name it asks for, and no artifact exists yet.
@pytest.mark.parametrize("command", ["lineage", "preview", "describe", "validate"])
def test_a_failed_build_of_an_artifact_reports_dbts_failure(tiny, command):
    profiles = tiny / "profiles.yml"
    profiles.write_text(profiles.read_text().replace("target: dev", "target: prod"))
    done = run_cli(*project_args(command, tiny, "model.tiny.stg_items"))
    said = done.stdout.decode() + done.stderr.decode()
    assert "does not have a target named 'prod'" in said
    assert str(tiny / "target" / "manifest.json") in said
    assert "FileNotFoundError" not in said and "No such file" not in said
    if done.stdout:
        answer = one_json_line(done.stdout)
        assert answer["success"] is False and answer["stdout"] == ""
        assert "does not have a target named 'prod'" in answer["stderr"]
    else:
        # Commands that load artifacts while they build the project end with the trace.
        assert done.returncode == 1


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
