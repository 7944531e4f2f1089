"""The artifacts exchange: the target directory zipped and uploaded in the service's layout, and a
stored archive downloaded and unpacked without ever writing outside its directory."""

import io
import logging
import os
import random
import shutil
import stat
import subprocess
import sys
import types
import zipfile
from pathlib import Path

import pytest

import kestrovan.cloud.api
import kestrovan.cloud.artifacts
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.project import DBTProject
from kestrovan.cloud.artifacts import get_artifacts, save_artifacts
from tests.helpers import cli_env

TOKEN = "svc-token-5f2a9c"
FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
LOGGER = "kestrovan.cli.lib.logger"


def zip_bytes(entries):
    """A zip from (name, content) pairs; content None makes a directory entry, a ("link", target)
    pair a symbolic-link entry."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in entries:
            if content is None:
                archive.writestr(zipfile.ZipInfo(name), b"")
            elif isinstance(content, tuple):
                info = zipfile.ZipInfo(name)
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                archive.writestr(info, content[1])
            else:
                archive.writestr(name, content)
    return buffer.getvalue()


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# --- download ------------------------------------------------------------------------------------


@pytest.mark.parametrize("artifact_id", [None, ""])
def test_without_an_id_the_latest_archive_of_the_org_is_fetched(
    cloud_service, tmp_path, artifact_id
):
    cloud_service.archives["latest"] = zip_bytes([("manifest.json", b"{}")])
    target = str(tmp_path / "a" / "b")
    assert (
        get_artifacts(token=TOKEN, org="org-7", target_filepath=target, artifact_id=artifact_id)
        == target
    )
    (sent,) = cloud_service.requests
    assert sent.path == "/ci/job/artifacts/latest"
    assert sent.query == [("token", TOKEN), ("org_id", "org-7")]
    assert (Path(target) / "manifest.json").read_bytes() == b"{}"


def test_an_id_fetches_that_archive_with_the_token_alone(cloud_service, tmp_path):
    cloud_service.archives["77"] = zip_bytes([("run_results.json", b"[]")])
    get_artifacts(token=TOKEN, org="org-7", target_filepath=str(tmp_path), artifact_id="77")
    (sent,) = cloud_service.requests
    assert sent.raw_path == f"/ci/job/artifacts/77?token={TOKEN}"


def test_the_relative_path_given_is_returned_and_used_from_the_working_directory(
    cloud_service, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    cloud_service.archives["latest"] = zip_bytes(
        [("compiled/", None), ("compiled/m.sql", b"select 1")]
    )
    returned = get_artifacts(token=TOKEN, org="o", target_filepath="artifacts/root/target")
    assert returned == "artifacts/root/target"
    root = tmp_path / "artifacts" / "root" / "target"
    assert (root / "compiled" / "m.sql").read_bytes() == b"select 1"
    assert zipfile.is_zipfile(root / "artifacts.zip")


@pytest.mark.parametrize(
    "status, body, error",
    [
        (
            404,
            f"no artifacts for token={TOKEN} ({TOKEN})",
            "Error downloading artifacts: HTTP 404: no artifacts for token=*** (***)",
        ),
        # The same answer text, told apart by the status.
        (
            401,
            '{"detail": "denied"}',
            'Error downloading artifacts: HTTP 401: {"detail": "denied"}',
        ),
        (
            500,
            '{"detail": "denied"}',
            'Error downloading artifacts: HTTP 500: {"detail": "denied"}',
        ),
        (503, "", "Error downloading artifacts: HTTP 503"),
    ],
)
def test_a_refusal_raises_with_the_status_and_answer_and_touches_nothing(
    cloud_service, tmp_path, status, body, error
):
    cloud_service.refusal = (status, body.encode())
    target = tmp_path / "target"
    with pytest.raises(Exception) as caught:
        get_artifacts(token=TOKEN, org="o", target_filepath=str(target))
    assert type(caught.value) is Exception
    assert str(caught.value) == error
    assert not target.exists()


def test_an_answer_whose_ok_cannot_be_told_raises_that_error(monkeypatch, tmp_path):
    class Undecided:
        def __bool__(self):
            raise RuntimeError("no verdict")

    class Client:
        def __init__(self, org, token):
            pass

        def get_latest_artifacts(self):
            return types.SimpleNamespace(ok=Undecided(), text="refused")

    monkeypatch.setattr(kestrovan.cloud.api, "KestrovanCloudAPI", Client)
    target = tmp_path / "target"
    with pytest.raises(RuntimeError, match="^no verdict$"):
        get_artifacts(token=TOKEN, org="o", target_filepath=str(target))
    assert not target.exists()


def test_without_unzip_the_archive_is_only_written(cloud_service, tmp_path):
    body = zip_bytes([("manifest.json", b"{}")])
    cloud_service.archives["latest"] = body
    assert get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path), unzip=False) == str(
        tmp_path
    )
    assert sorted(os.listdir(tmp_path)) == ["artifacts.zip"]
    assert (tmp_path / "artifacts.zip").read_bytes() == body


def test_a_second_download_replaces_what_the_archive_names_and_keeps_the_rest(
    cloud_service, tmp_path
):
    (tmp_path / "artifacts.zip").write_bytes(b"old archive")
    (tmp_path / "manifest.json").write_text("old manifest")
    (tmp_path / "mine.txt").write_text("kept")
    cloud_service.archives["latest"] = zip_bytes([("manifest.json", b"new manifest")])
    get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path))
    assert (tmp_path / "manifest.json").read_text() == "new manifest"
    assert (tmp_path / "mine.txt").read_text() == "kept"
    assert (tmp_path / "artifacts.zip").read_bytes() == cloud_service.archives["latest"]


def test_entries_that_would_leave_the_directory_are_skipped(cloud_service, tmp_path, caplog):
    caplog.set_level("INFO", logger=LOGGER)
    outside = tmp_path / "outside"
    outside.mkdir()
    target = tmp_path / "sub" / "target"
    target.mkdir(parents=True)
    # Links already in the directory: neither may carry a write outside it.
    (target / "linked_dir").symlink_to(outside)
    (outside / "victim.json").write_text("untouched")
    (target / "manifest.json").symlink_to(outside / "victim.json")
    cloud_service.archives["latest"] = zip_bytes(
        [
            ("/abs.txt", b"x"),
            ("../escape.txt", b"x"),
            ("compiled/../../../escape2.txt", b"x"),
            ("link_entry", ("link", str(outside))),
            ("linked_dir/planted.txt", b"x"),
            ("manifest.json", b"{}"),
            ("a..b/ok.txt", b"fine"),
            ("run_results.json", b"[]"),
        ]
    )
    get_artifacts(token=TOKEN, org="o", target_filepath=str(target))
    assert sorted(os.listdir(outside)) == ["victim.json"]
    assert (outside / "victim.json").read_text() == "untouched"
    assert not (tmp_path / "sub" / "escape.txt").exists() and not Path("/abs.txt").exists()
    assert not (target / "link_entry").exists()
    # The link that stood where manifest.json goes is replaced by the file.
    assert not (target / "manifest.json").is_symlink()
    assert (target / "manifest.json").read_bytes() == b"{}"
    assert (target / "a..b" / "ok.txt").read_bytes() == b"fine"
    assert (target / "run_results.json").read_bytes() == b"[]"
    assert messages(caplog) == [
        "[artifacts] skipped archive entry '/abs.txt' (absolute path)",
        "[artifacts] skipped archive entry '../escape.txt' (parent-directory component)",
        "[artifacts] skipped archive entry 'compiled/../../../escape2.txt' "
        "(parent-directory component)",
        "[artifacts] skipped archive entry 'link_entry' (link)",
        "[artifacts] skipped archive entry 'linked_dir/planted.txt' (leads outside the directory)",
    ]


def test_a_body_that_is_no_zip_fails_unpacking_and_stays_written(cloud_service, tmp_path):
    cloud_service.archives["latest"] = b"<html>not a zip</html>"
    cloud_service.archive_type = "text/html; charset=utf-8"
    with pytest.raises(zipfile.BadZipFile) as raised:
        get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path))
    assert str(raised.value) == (
        "The downloaded artifacts are not a zip archive (File is not a zip file): received 22 "
        "bytes, content type 'text/html; charset=utf-8'"
    )
    assert (tmp_path / "artifacts.zip").read_bytes() == b"<html>not a zip</html>"


def test_an_entry_named_like_the_download_cannot_spoil_the_unpacking(cloud_service, tmp_path):
    """The archive holds an entry "artifacts.zip", the name the download is kept under: every
    entry after it is still read from the archive as downloaded."""
    # Larger than a read buffer, so that the later entries must really be read from the file.
    noise = random.Random(7).randbytes(200_000)
    cloud_service.archives["latest"] = zip_bytes(
        [
            ("artifacts.zip", b"an older archive, kept as a file"),
            ("catalog.json", noise),
            ("manifest.json", b'{"nodes": {}}'),
            ("compiled/model.sql", b"select 1"),
        ]
    )
    get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path))
    assert (tmp_path / "catalog.json").read_bytes() == noise
    assert (tmp_path / "manifest.json").read_bytes() == b'{"nodes": {}}'
    assert (tmp_path / "compiled" / "model.sql").read_bytes() == b"select 1"
    # The entry lands like any other, over the file of its name.
    assert (tmp_path / "artifacts.zip").read_bytes() == b"an older archive, kept as a file"


def test_a_target_that_is_a_file_fails(cloud_service, tmp_path):
    cloud_service.archives["latest"] = zip_bytes([("manifest.json", b"{}")])
    (tmp_path / "file").write_text("x")
    with pytest.raises(FileExistsError):
        get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path / "file"))


def test_download_without_the_setting_names_it(monkeypatch, tmp_path):
    monkeypatch.delenv("KESTROVAN_CLOUD_API_URL", raising=False)
    with pytest.raises(
        Exception, match="^KESTROVAN_CLOUD_API_URL is not set: .* to download artifacts$"
    ):
        get_artifacts(token=TOKEN, org="o", target_filepath=str(tmp_path / "t"))
    assert not (tmp_path / "t").exists()


# --- upload --------------------------------------------------------------------------------------


def stand_in_project(target_path, docs=None):
    """A project object with the two members save_artifacts uses; docs() runs as docs generate."""
    calls = []

    def dbt_docs_generate(compile=False):
        calls.append(compile)
        if docs:
            docs()
        return ("", "docs generate failed", False)

    return types.SimpleNamespace(
        target_path=str(target_path), dbt_docs_generate=dbt_docs_generate, calls=calls
    )


def uploaded_archive(cloud_service):
    (sent,) = cloud_service.of("POST", "/ci/job/artifacts")
    parts = sent.parts()
    return sent, parts, parts[3][1]


def test_upload_of_the_target_directory_in_the_archive_layout(
    cloud_service, tmp_path, monkeypatch, caplog
):
    caplog.set_level("INFO", logger=LOGGER)
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "target"
    (target / "compiled" / "proj" / "models").mkdir(parents=True)
    (target / "empty").mkdir()
    (target / "manifest.json").write_text("{}")
    (target / "compiled" / "proj" / "models" / "m.sql").write_text("select 1")
    (target / "link.json").symlink_to(target / "manifest.json")
    project = stand_in_project(target, docs=lambda: messages(caplog) == [] or pytest.fail())
    answer = save_artifacts(org="org-7", ref="refs/heads/main", token=TOKEN, dbt_project=project)
    assert answer == {"id": "a1", "status": "stored"}
    assert project.calls == [True]
    sent, parts, body = uploaded_archive(cloud_service)
    assert [p[1] for p in parts[:3]] == [b"org-7", b"refs/heads/main", TOKEN.encode()]
    # The archive was the call's own: nothing of it is left in the working directory.
    assert os.listdir(tmp_path) == ["target"]
    with zipfile.ZipFile(io.BytesIO(body)) as archive:
        infos = archive.infolist()
    assert [i.filename for i in infos] == [
        "manifest.json",
        "compiled/",
        "compiled/proj/",
        "compiled/proj/models/",
        "compiled/proj/models/m.sql",
        "empty/",
    ]
    assert {i.compress_type for i in infos if not i.is_dir()} == {zipfile.ZIP_DEFLATED}
    assert messages(caplog) == [
        "[artifacts] zipping artifacts...",
        "[artifacts] saving artifacts...",
    ]


def test_the_programs_own_files_stay_out_of_the_archive(cloud_service, tmp_path, monkeypatch):
    """The target directory's lock and the artifacts kept aside during a dbt run belong to this
    program, not to the base state; everything else goes as it is, dot files included."""
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "target"
    (target / "compiled").mkdir(parents=True)
    own = [
        ".kestrovan.lock",
        ".manifest.json.kestrovan-kept",
        ".catalog.json.kestrovan-kept",
        ".run_results.json.kestrovan-kept",
    ]
    kept = [
        "manifest.json",
        ".user-notes",
        "kestrovan.lock",
        "manifest.json.kestrovan-kept",
        ".kestrovan-kept-notes",
        "compiled/m.sql",
    ]
    for name in own + kept:
        (target / name).write_text(name)
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(target))
    *_, body = uploaded_archive(cloud_service)
    with zipfile.ZipFile(io.BytesIO(body)) as archive:
        assert sorted(archive.namelist()) == sorted(kept + ["compiled/"])
    # Left where they are.
    assert all((target / name).read_text() == name for name in own)


def uploaded_manifests(cloud_service):
    """The manifest.json of every archive uploaded, in order."""
    found = []
    for sent in cloud_service.of("POST", "/ci/job/artifacts"):
        with zipfile.ZipFile(io.BytesIO(sent.parts()[3][1])) as archive:
            found.append(archive.read("manifest.json"))
    return found


def test_saves_leave_no_archive_and_an_artifacts_zip_already_there_untouched(
    cloud_service, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "artifacts.zip").write_bytes(b"the user's own file")
    target = tmp_path / "target"
    target.mkdir()
    (target / "manifest.json").write_text("first")
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(target))
    (target / "manifest.json").write_text("second")
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(target))
    assert uploaded_manifests(cloud_service) == [b"first", b"second"]
    assert sorted(os.listdir(tmp_path)) == ["artifacts.zip", "target"]
    assert (tmp_path / "artifacts.zip").read_bytes() == b"the user's own file"


def test_an_archive_inside_its_own_target_is_not_packed_into_itself(
    cloud_service, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "manifest.json").write_text("{}")
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path))
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path))
    for sent in cloud_service.of("POST", "/ci/job/artifacts"):
        with zipfile.ZipFile(io.BytesIO(sent.parts()[3][1])) as archive:
            assert archive.namelist() == ["manifest.json"]
    assert os.listdir(tmp_path) == ["manifest.json"]


def test_a_missing_target_directory_fails_before_uploading(
    cloud_service, tmp_path, monkeypatch, caplog
):
    caplog.set_level("INFO", logger=LOGGER)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match="Target directory does not exist"):
        save_artifacts(
            org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path / "nowhere")
        )
    assert messages(caplog) == ["[artifacts] zipping artifacts..."]
    assert cloud_service.requests == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "status, body, error",
    [
        (403, f"bad token {TOKEN}", "Error uploading artifacts: HTTP 403: bad token ***"),
        # The same answer text, told apart by the status.
        (401, '{"detail": "x"}', 'Error uploading artifacts: HTTP 401: {"detail": "x"}'),
        (500, '{"detail": "x"}', 'Error uploading artifacts: HTTP 500: {"detail": "x"}'),
        (502, "", "Error uploading artifacts: HTTP 502"),
    ],
)
def test_a_refused_upload_is_an_error_naming_the_status(
    cloud_service, tmp_path, monkeypatch, status, body, error
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "target").mkdir()
    cloud_service.upload_answer = (status, body.encode())
    with pytest.raises(Exception) as caught:
        save_artifacts(
            org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path / "target")
        )
    assert type(caught.value) is Exception and str(caught.value) == error
    assert os.listdir(tmp_path) == ["target"]


def test_an_answer_that_is_no_json_raises(cloud_service, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "target").mkdir()
    cloud_service.upload_answer = (200, b"stored")
    with pytest.raises(ValueError):
        save_artifacts(
            org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path / "target")
        )


def test_upload_without_the_setting_fails_before_any_dbt_work(monkeypatch, tmp_path):
    monkeypatch.delenv("KESTROVAN_CLOUD_API_URL", raising=False)
    project = stand_in_project(tmp_path)
    with pytest.raises(
        Exception, match="^KESTROVAN_CLOUD_API_URL is not set: .* to upload artifacts$"
    ):
        save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=project)
    assert project.calls == []


@pytest.mark.dbt
def test_save_on_a_real_project_uploads_its_docs_artifacts(cloud_service, tmp_path, monkeypatch):
    monkeypatch.delenv("DBT_TARGET_PATH", raising=False)
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    root = tmp_path / "tiny"
    shutil.copytree(FIXTURES / "tiny", root)
    monkeypatch.chdir(tmp_path)
    project = DBTProject(
        dbt_root_path=str(root),
        target_path="kestrovan-target",
        dialect=DBTDialect.DUCKDB,
        version=DBTVersion.v1_8,
    )
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=project)
    *_, body = uploaded_archive(cloud_service)
    with zipfile.ZipFile(io.BytesIO(body)) as archive:
        names = archive.namelist()
    assert {"manifest.json", "catalog.json"} <= set(names)
    assert "compiled/tiny/models/stg_items.sql" in names
    target = tmp_path / "kestrovan-target"
    listed = {
        p.relative_to(target).as_posix() + ("/" if p.is_dir() else "") for p in target.rglob("*")
    }
    # The lock that the docs run held on the target directory stays behind.
    assert ".kestrovan.lock" in listed
    assert set(names) == listed - {".kestrovan.lock"}


# --- the module logger ---------------------------------------------------------------------------


def test_the_application_start_builds_the_module_logger():
    code = (
        "import logging\n"
        "import kestrovan.cloud.artifacts as artifacts\n"
        "print(hasattr(artifacts, 'logger'))\n"
        "from kestrovan.cli.main import app\n"
        "print(type(artifacts.logger).__name__, repr(artifacts.logger.org),\n"
        f"      artifacts.logger.logger is logging.getLogger({LOGGER!r}))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], env=cli_env(), capture_output=True, text=True, timeout=120
    )
    assert done.stdout.splitlines() == ["False", "Logger '' True"], done.stderr


def test_imported_alone_the_module_builds_its_logger_for_its_first_message(
    cloud_service, tmp_path, monkeypatch, caplog
):
    # Set first, then removed: the attribute is put back as it was (or removed) after the test.
    monkeypatch.setattr(kestrovan.cloud.artifacts, "logger", None, raising=False)
    monkeypatch.delattr(kestrovan.cloud.artifacts, "logger")
    monkeypatch.setattr(logging.getLogger(LOGGER), "handlers", [])
    caplog.set_level("INFO", logger=LOGGER)
    cloud_service.archives["latest"] = zip_bytes([("../escape.txt", b"x")])
    get_artifacts(token=TOKEN, org="org-7", target_filepath=str(tmp_path))
    assert kestrovan.cloud.artifacts.logger.org == ""
    assert messages(caplog) == [
        "[artifacts] skipped archive entry '../escape.txt' (parent-directory component)"
    ]
