"""The `refresh` sub-command end to end, as `python -m kestrovan refresh`: dbt deps, parse and docs
generate on a copy of the example project, the archive uploaded to the stand-in cloud service,
and the failure paths with their log lines and exit status."""

import io
import json
import os
import signal
import zipfile

import pytest

from tests.cli.flow_helpers import FLOW_SETTINGS, ORG, TOKEN, in_order, message_lines, run_flow
from tests.helpers import EXAMPLES, copy_project


@pytest.fixture
def work(tmp_path):
    """The working directory of the run and an empty home (no ~/.dbt)."""
    (tmp_path / "work").mkdir()
    (tmp_path / "home").mkdir()
    return tmp_path / "work"


@pytest.fixture
def shop(tmp_path):
    return copy_project(EXAMPLES / "shop", tmp_path)


def refresh(work, env, tokens="options"):
    return run_flow("refresh", work, env, work.parent / "home", tokens)


def settings(project, **more):
    return {"DBT_VERSION": "1.8", "DIALECT": "duckdb", "DBT_ROOT_PATH": str(project), **more}


@pytest.mark.dbt
def test_refresh_uploads_the_regenerated_artifacts(cloud_service, work, shop):
    # An earlier run's archive, which this run replaces.
    (work / "artifacts.zip").write_bytes(b"an earlier archive")
    # The tokens come from the environment alone, out of the process list.
    done, lines, err = refresh(
        work, settings(shop, GITHUB_REF="refs/heads/main"), tokens="environment"
    )
    assert done.returncode == 0, err
    assert in_order(
        lines,
        [
            "[dbt] setting up dbt...",
            "",
            "dbt-duckdb 1.8 is already installed",
            "Running dbt deps...",
            "✅ dbt deps successful",
            "✅ dbt parse successful",
            "[artifacts] zipping artifacts...",
            "[artifacts] saving artifacts...",
            "{",
            '  "id": "a1",',
            '  "status": "stored"',
            "}",
        ],
    ), lines
    assert lines[-4:] == ["{", '  "id": "a1",', '  "status": "stored"', "}"]

    workflow, upload = cloud_service.requests
    assert workflow.json_pairs() == [
        ("org_id", ORG),
        ("token", TOKEN),
        ("job_key", "REFRESH_ARTIFACTS"),
    ]
    parts = upload.parts()
    assert [p[1] for p in parts[:3]] == [ORG.encode(), b"refs/heads/main", TOKEN.encode()]
    # The target directory lies in the working directory, not in the project; the archive sent
    # stays there, whole, for a later step of the workflow.
    body = parts[3][1]
    assert sorted(os.listdir(work)) == ["artifacts.zip", "kestrovan-target"]
    assert (work / "artifacts.zip").read_bytes() == body
    with zipfile.ZipFile(work / "artifacts.zip") as kept:
        assert kept.testzip() is None
    target = work / "kestrovan-target"
    assert not (shop / "kestrovan-target").exists()
    with zipfile.ZipFile(io.BytesIO(body)) as archive:
        names = archive.namelist()
    on_disk = {
        p.relative_to(target).as_posix() + ("/" if p.is_dir() else "") for p in target.rglob("*")
    }
    # Everything but the program's own lock on the target directory.
    assert ".kestrovan.lock" in on_disk
    assert set(names) == on_disk - {".kestrovan.lock"}
    assert {"manifest.json", "catalog.json", "compiled/"} <= set(names)
    manifest = json.loads(zipfile.ZipFile(io.BytesIO(body)).read("manifest.json"))
    assert "model.shop.orders" in manifest["nodes"]


BROKEN_MODEL = "select {% if %} 1\n"


@pytest.mark.dbt
def test_a_failing_parse_stops_before_the_upload(cloud_service, work, shop):
    (shop / "models" / "broken.sql").write_text(BROKEN_MODEL)
    done, lines, err = refresh(work, settings(shop))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert in_order(
        kept, ["✅ dbt deps successful", "❌ dbt parse failed", "Refresh Failed: dbt parse failed"]
    ), lines
    assert "✅ dbt parse successful" not in kept
    assert kept[-1] == "Refresh Failed: dbt parse failed"
    assert err.rstrip().endswith("Exception: dbt parse failed")
    assert [r.path for r in cloud_service.requests] == ["/workflow/run"]


@pytest.mark.dbt
def test_failing_deps_stop_before_the_parse(cloud_service, work, shop):
    (shop / "packages.yml").write_text("packages:\n  - local: ../no_such_package\n")
    done, lines, err = refresh(work, settings(shop))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert in_order(
        kept, ["Running dbt deps...", "❌ dbt deps failed", "Refresh Failed: dbt deps failed"]
    ), lines
    assert not any("parse" in line for line in kept)
    assert [r.path for r in cloud_service.requests] == ["/workflow/run"]


@pytest.mark.dbt
def test_a_refused_upload_fails_the_refresh(cloud_service, work, shop):
    cloud_service.upload_answer = (403, f"token {TOKEN} is not valid".encode())
    cloud_service.workflow_status = 500
    done, lines, err = refresh(work, settings(shop, GITHUB_REF=""))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert kept[0] == "Failed to create refresh artifacts workflow run"
    assert kept[-1] == "Refresh Failed: Error uploading artifacts: HTTP 403: token *** is not valid"
    (upload,) = cloud_service.of("POST", "/ci/job/artifacts")
    assert upload.parts()[1][1] == b"unknown"
    assert sorted(os.listdir(work)) == ["artifacts.zip", "kestrovan-target"]
    assert (work / "artifacts.zip").read_bytes() == upload.parts()[3][1]


@pytest.mark.parametrize(
    "env, expected",
    [
        # Unset or empty, a missing setting is named in words.
        (
            {"DBT_VERSION": None},
            [
                "DBT_VERSION environment variable not set",
                "Refresh Failed: DBT_VERSION environment variable not set",
            ],
        ),
        (
            {"DIALECT": None},
            [
                "DIALECT environment variable not set",
                "Refresh Failed: DIALECT environment variable not set",
            ],
        ),
        (
            {"DBT_VERSION": "", "DIALECT": ""},
            [
                "DBT_VERSION environment variable not set",
                "Refresh Failed: DBT_VERSION environment variable not set",
            ],
        ),
        (
            {"DIALECT": ""},
            [
                "DIALECT environment variable not set",
                "Refresh Failed: DIALECT environment variable not set",
            ],
        ),
        ({"DBT_VERSION": "1.9"}, ["Refresh Failed: '1.9' is not a valid DBTVersion"]),
        ({"KESTROVAN_VARS": ""}, ["Refresh Failed: Expecting value: line 1 column 1 (char 0)"]),
        (
            {"KESTROVAN_VARS": '["DIALECT"]'},
            ["Refresh Failed: KESTROVAN_VARS must hold a JSON object whose values are all text"],
        ),
        (
            {"KESTROVAN_VARS": '{"DIALECT": "duckdb", "DBT_VERSION": 1.8}', "DBT_VERSION": None},
            ["Refresh Failed: KESTROVAN_VARS must hold a JSON object whose values are all text"],
        ),
        # The entries reach the environment first; the project is built before dbt is set up.
        (
            {
                "KESTROVAN_VARS": '{"DIALECT": "duckdb", "DBT_VERSION": "1.8"}',
                "DBT_VERSION": None,
                "DIALECT": None,
            },
            [
                "Refresh Failed: Could not find profiles.yml file in the project folder {project} "
                "nor in {home}/.dbt (DBT_PROFILES_DIR is not set)"
            ],
        ),
    ],
)
def test_failures_before_any_dbt_work(cloud_service, work, env, expected):
    project = work / "project"
    project.mkdir()
    (project / "dbt_project.yml").write_text("name: p\nprofile: p\n")
    done, lines, err = refresh(work, {**settings(project), **env})
    assert done.returncode == 1
    expected = [line.format(project=project, home=work.parent / "home") for line in expected]
    assert message_lines(lines) == expected, lines
    assert lines[-1] != expected[-1]  # the trace follows the failure line
    assert [r.path for r in cloud_service.requests] == ["/workflow/run"]


@pytest.mark.dbt
def test_without_the_service_setting_no_workflow_run_and_a_clear_upload_error(work, shop):
    done, lines, err = refresh(work, settings(shop, KESTROVAN_CLOUD_API_URL=None))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert kept[0] == "KESTROVAN_CLOUD_API_URL is not set: no workflow run requested"
    assert "✅ dbt parse successful" in kept
    assert kept[-1] == (
        "Refresh Failed: KESTROVAN_CLOUD_API_URL is not set: the cloud service's "
        "base URL is needed to upload artifacts"
    )
    assert not (work / "artifacts.zip").exists()


@pytest.fixture
def refresh_here(work, monkeypatch, caplog):
    """The `refresh` body in this process, in the working directory; returns the log records as
    (level, message) pairs and the error raised."""
    import kestrovan.cli.main

    def run(env):
        for name in FLOW_SETTINGS:
            monkeypatch.delenv(name, raising=False)
        monkeypatch.chdir(work)
        monkeypatch.setenv("HOME", str(work.parent / "home"))
        for name, value in env.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        caplog.set_level("INFO", logger="kestrovan.cli.lib.logger")
        with pytest.raises(Exception) as caught:
            kestrovan.cli.main.refresh(org_id=ORG, github_token="unused", token=TOKEN)
        records = [
            (r.levelname, r.getMessage())
            for r in caplog.records
            if r.name == "kestrovan.cli.lib.logger"
        ]
        for _, message in records:
            assert TOKEN not in message
        return records, caught.value

    return run


@pytest.mark.parametrize("service", ["refusing connections", "not answering"])
def test_a_workflow_run_that_fails_on_the_way_is_logged_and_the_flow_goes_on(
    service, cloud_service, asked_timeouts, refresh_here, work
):
    from tests.cloud.test_api import closed_port

    url = cloud_service.url
    if service == "refusing connections":
        url = f"http://127.0.0.1:{closed_port()}"
    cloud_service.unanswered.add("/workflow/run")
    records, error = refresh_here(
        {"DBT_VERSION": None, "DIALECT": "duckdb", "KESTROVAN_CLOUD_API_URL": url}
    )
    level, message = records[0]
    assert level == "ERROR"
    assert message.startswith("Failed to create refresh artifacts workflow run: ")
    assert ("Read timed out" if service == "not answering" else "Connection refused") in message
    # The flow went on to its settings.
    assert records[1:] == [
        ("ERROR", "DBT_VERSION environment variable not set"),
        ("ERROR", "Refresh Failed: DBT_VERSION environment variable not set"),
    ]
    assert str(error) == "DBT_VERSION environment variable not set"


@pytest.mark.dbt
def test_a_stop_during_the_upload_leaves_the_whole_archive(cloud_service, work, shop):
    """SIGTERM while the service holds the upload unanswered: the archive was whole before it was
    sent, and it stays; nothing else of its making is left."""
    from tests.cli.flow_helpers import flow_output, start_flow
    from tests.helpers import finish, wait_for

    (work / "artifacts.zip").write_bytes(b"an earlier archive")
    cloud_service.unanswered.add("/ci/job/artifacts")
    process = start_flow("refresh", work, settings(shop), work.parent / "home")
    wait_for(lambda: cloud_service.of("POST", "/ci/job/artifacts"), process, "the upload")
    process.send_signal(signal.SIGTERM)
    lines, err = flow_output(*finish(process, timeout=120))
    assert process.returncode == 143, err[-3000:]
    assert sorted(os.listdir(work)) == ["artifacts.zip", "kestrovan-target"]
    (upload,) = cloud_service.of("POST", "/ci/job/artifacts")
    assert (work / "artifacts.zip").read_bytes() == upload.parts()[3][1]


# Loaded at the start of the program: once the first entry of the upload archive is written, the
# build marks $BUILDING_MARK and waits there for a stop; with $SWALLOW_STOPS set it swallows every
# stop, so that only the forced end finishes the program.
PAUSED_BUILD = """
import os, time, zipfile

_write = zipfile.ZipFile.write

def write(self, filename, arcname=None, *args, **kwargs):
    _write(self, filename, arcname, *args, **kwargs)
    name = os.path.basename(str(self.filename))
    if name.startswith(".artifacts.zip.kestrovan-") and not getattr(self, "paused", False):
        self.paused = True
        open(os.environ["BUILDING_MARK"], "w").close()
        while True:
            try:
                time.sleep(600)
            except BaseException:
                if not os.environ.get("SWALLOW_STOPS"):
                    raise

zipfile.ZipFile.write = write
"""


@pytest.mark.dbt
@pytest.mark.parametrize(
    "signum, status, earlier, swallowed",
    [
        pytest.param(signal.SIGTERM, 143, b"an earlier archive", False, id="SIGTERM"),
        pytest.param(signal.SIGINT, 130, None, False, id="SIGINT"),
        # The program is held in the build: the forced end removes the file.
        pytest.param(signal.SIGTERM, 143, b"an earlier archive", True, id="forced-end"),
    ],
)
def test_a_stop_during_the_archives_build_leaves_no_part_of_it(
    cloud_service, work, shop, tmp_path, signum, status, earlier, swallowed
):
    """The archive is built in a file of its own beside "artifacts.zip": a stop leaves the earlier
    archive whole (or none, as before) and removes that file; nothing is uploaded."""
    from tests.cli.flow_helpers import flow_output, start_flow
    from tests.helpers import finish, wait_for

    if earlier is not None:
        (work / "artifacts.zip").write_bytes(earlier)
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(PAUSED_BUILD)
    mark = tmp_path / "building"
    env = {"PYTHONPATH": str(site), "BUILDING_MARK": str(mark)}
    if swallowed:
        env["SWALLOW_STOPS"] = "1"
    process = start_flow("refresh", work, settings(shop, **env), work.parent / "home")
    wait_for(mark.exists, process, "the archive's build")
    (building,) = [name for name in os.listdir(work) if name.startswith(".artifacts.zip.")]
    assert building.startswith(f".artifacts.zip.kestrovan-{process.pid}-")
    process.send_signal(signum)
    lines, err = flow_output(*finish(process, timeout=120))
    assert process.returncode == status, err[-3000:]
    assert "[artifacts] zipping artifacts..." in lines, lines
    assert "[artifacts] saving artifacts..." not in lines
    left = ["artifacts.zip", "kestrovan-target"] if earlier else ["kestrovan-target"]
    assert sorted(os.listdir(work)) == left
    if earlier is not None:
        assert (work / "artifacts.zip").read_bytes() == earlier
    assert cloud_service.of("POST", "/ci/job/artifacts") == []


@pytest.mark.dbt
def test_a_parse_judged_failed_by_dbt_fails_even_with_error_text(
    cloud_service, work, shop, monkeypatch, caplog
):
    """A failed parse that wrote to its error stream is still a failed parse: nothing is
    uploaded (the error text alone never turns a failure into success)."""
    import kestrovan.cli.main
    import kestrovan.cli.project

    class ParseWritesAndFails(kestrovan.cli.project.DBTProject):
        def dbt_parse(self):
            return ("parse output", "Encountered an error: bad model", False)

    monkeypatch.setattr(kestrovan.cli.project, "DBTProject", ParseWritesAndFails)
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(work.parent / "home"))
    for name, value in settings(shop).items():
        monkeypatch.setenv(name, value)
    caplog.set_level("INFO", logger="kestrovan.cli.lib.logger")
    with pytest.raises(Exception, match="^dbt parse failed$"):
        kestrovan.cli.main.refresh(org_id=ORG, github_token="unused", token=TOKEN)
    records = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert records[-4:] == [
        ("ERROR", "❌ dbt parse failed"),
        ("INFO", "parse output"),
        ("ERROR", "Encountered an error: bad model"),
        ("ERROR", "Refresh Failed: dbt parse failed"),
    ]
    assert caplog.records[-1].exc_info is not None
    assert cloud_service.of("POST", "/ci/job/artifacts") == []
