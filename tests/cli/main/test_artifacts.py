"""dbt's artifacts seen through the command line: a run interrupted while dbt writes one leaves it
whole, a manifest cut short by a killed run is built again, and a failed build reports dbt's own
failure instead of the missing file."""

import json
import os
import signal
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
