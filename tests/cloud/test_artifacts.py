"""The artifacts exchange: the target directory zipped and uploaded in the service's layout, and a
stored archive downloaded and unpacked without ever writing outside its directory."""

import errno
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
from tests.helpers import cli_env, ended_process_id, finish, start_program, stop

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
    assert 'filename="artifacts.zip"' in parts[3][0]["Content-Disposition"]
    # The archive sent stays in the working directory, for a later step to read; nothing else
    # of its making is left there.
    assert sorted(os.listdir(tmp_path)) == ["artifacts.zip", "target"]
    assert (tmp_path / "artifacts.zip").read_bytes() == body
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


def new_file_mode():
    """The mode a file created now gets: 0666 less the umask."""
    mask = os.umask(0o022)
    os.umask(mask)
    return 0o666 & ~mask


@pytest.mark.parametrize("before", ["none", "an older archive", "a link"])
def test_each_save_replaces_the_archive_with_a_new_file(
    cloud_service, tmp_path, monkeypatch, before
):
    """The archive is the program's output: whatever "artifacts.zip" was (an older archive of
    another mode, a link), it becomes a new file of a new file's mode; a link is replaced, never
    written through."""
    monkeypatch.chdir(tmp_path)
    elsewhere = tmp_path / "elsewhere.zip"
    elsewhere.write_bytes(b"not to be written")
    if before == "an older archive":
        (tmp_path / "artifacts.zip").write_bytes(b"an older archive")
        (tmp_path / "artifacts.zip").chmod(0o600)
    elif before == "a link":
        (tmp_path / "artifacts.zip").symlink_to(elsewhere)
    target = tmp_path / "target"
    target.mkdir()
    for text in ("first", "second"):
        (target / "manifest.json").write_text(text)
        save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(target))
        archive = tmp_path / "artifacts.zip"
        assert not archive.is_symlink()
        with zipfile.ZipFile(archive) as kept:
            assert kept.read("manifest.json") == text.encode()
        assert stat.S_IMODE(archive.stat().st_mode) == new_file_mode()
    assert uploaded_manifests(cloud_service) == [b"first", b"second"]
    assert sorted(os.listdir(tmp_path)) == ["artifacts.zip", "elsewhere.zip", "target"]
    assert elsewhere.read_bytes() == b"not to be written"


def test_an_archive_inside_its_own_target_is_not_packed_into_itself(
    cloud_service, tmp_path, monkeypatch
):
    """The target directory is the working directory: neither the archive nor a file another
    run is building it in goes into the archive, and the other run's file stays."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "manifest.json").write_text("{}")
    live = tmp_path / f".artifacts.zip.kestrovan-{os.getppid()}-a1B2c3"
    live.write_bytes(b"half an archive")
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path))
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path))
    for sent in cloud_service.of("POST", "/ci/job/artifacts"):
        with zipfile.ZipFile(io.BytesIO(sent.parts()[3][1])) as archive:
            assert archive.namelist() == ["manifest.json"]
    assert sorted(os.listdir(tmp_path)) == sorted(["artifacts.zip", "manifest.json", live.name])
    assert live.read_bytes() == b"half an archive"


def failing_second_entry(monkeypatch, error=None):
    """zipfile's write, failing on the archive's second entry (with `error`, else an I/O error
    naming the file)."""
    real = zipfile.ZipFile.write
    written = []

    def write(self, filename, arcname=None, *args, **kwargs):
        written.append(arcname)
        if len(written) == 2:
            raise error or OSError(5, "Input/output error", str(filename))
        return real(self, filename, arcname, *args, **kwargs)

    monkeypatch.setattr(zipfile.ZipFile, "write", write)


@pytest.mark.parametrize("failure", ["no target directory", "a failed write"])
@pytest.mark.parametrize("before", [None, b"the earlier archive"])
def test_a_failed_build_leaves_the_earlier_archive_as_it_was(
    cloud_service, tmp_path, monkeypatch, caplog, failure, before
):
    caplog.set_level("INFO", logger=LOGGER)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    if before is not None:
        (work / "artifacts.zip").write_bytes(before)
    target = tmp_path / "target"
    if failure == "a failed write":
        target.mkdir()
        (target / "a.json").write_text("{}")
        (target / "b.json").write_text("{}")
        failing_second_entry(monkeypatch)
        expected = pytest.raises(OSError, match="Input/output error")
    else:
        expected = pytest.raises(FileNotFoundError, match="Target directory does not exist")
    with expected:
        save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(target))
    assert messages(caplog) == ["[artifacts] zipping artifacts..."]
    assert cloud_service.requests == []
    # Neither a partial archive nor the file it was built in.
    assert os.listdir(work) == ([] if before is None else ["artifacts.zip"])
    if before is not None:
        assert (work / "artifacts.zip").read_bytes() == before


def test_an_archive_that_finds_no_room_is_named(cloud_service, tmp_path, monkeypatch):
    """A write on a full disk names no file: the error names the archive."""
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "target"
    target.mkdir()
    (target / "a.json").write_text("{}")
    (target / "b.json").write_text("{}")
    failing_second_entry(monkeypatch, OSError(errno.ENOSPC, "No space left on device"))
    with pytest.raises(OSError) as caught:
        save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(target))
    archive = tmp_path / "artifacts.zip"
    assert str(caught.value) == f"[Errno 28] No space left on device: '{archive}'"
    assert caught.value.errno == errno.ENOSPC
    assert cloud_service.requests == []
    assert sorted(os.listdir(tmp_path)) == ["target"]


def test_an_archive_name_taken_by_a_directory_fails_naming_it(cloud_service, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "artifacts.zip").mkdir()
    (tmp_path / "artifacts.zip" / "keep").write_text("kept")
    (tmp_path / "target").mkdir()
    with pytest.raises(IsADirectoryError) as caught:
        save_artifacts(
            org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path / "target")
        )
    assert caught.value.filename == str(tmp_path / "artifacts.zip")
    assert cloud_service.requests == []
    assert sorted(os.listdir(tmp_path)) == ["artifacts.zip", "target"]
    assert (tmp_path / "artifacts.zip" / "keep").read_text() == "kept"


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
    # Made whole before it was sent, the archive stays.
    assert sorted(os.listdir(tmp_path)) == ["artifacts.zip", "target"]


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


BUILDING = ".artifacts.zip.kestrovan-"

# save_artifacts in a process of its own, on a stand-in project whose target directory is argv[1]:
# once the archive's first entry is written it says "building" and waits for a line on its input.
PAUSED_SAVE = """
import sys, types, zipfile
from kestrovan.cloud.artifacts import save_artifacts

real = zipfile.ZipFile.write
def write(self, filename, arcname=None, *args, **kwargs):
    real(self, filename, arcname, *args, **kwargs)
    if not getattr(self, "paused", False):
        self.paused = True
        print("building", flush=True)
        sys.stdin.readline()
zipfile.ZipFile.write = write
project = types.SimpleNamespace(target_path=sys.argv[1], dbt_docs_generate=lambda compile: None)
save_artifacts(org="o", ref="r", token="t", dbt_project=project)
print("saved", flush=True)
"""


def building_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(BUILDING))


def test_a_killed_runs_file_goes_with_the_next_run_and_a_live_runs_stays(
    cloud_service, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    target = tmp_path / "target"
    target.mkdir()
    (target / "manifest.json").write_text("{}")
    (target / "run_results.json").write_text("{}")

    def start_paused():
        process = start_program(
            [sys.executable, "-c", PAUSED_SAVE, str(target)],
            cwd=tmp_path,
            env=cli_env(),
            stdin=subprocess.PIPE,
            text=True,
        )
        # Log lines come first.
        for line in process.stdout:
            if line == "building\n":
                return process
        pytest.fail(f"the archive was not being built: {finish(process, timeout=60)}")

    killed = start_paused()
    (left,) = building_files(tmp_path)
    assert left.startswith(f"{BUILDING}{killed.pid}-")
    killed.kill()
    finish(killed, timeout=60)
    assert building_files(tmp_path) == [left]

    # The next run clears it before it builds its own.
    live = start_paused()
    (own,) = building_files(tmp_path)
    assert own.startswith(f"{BUILDING}{live.pid}-")

    # A run beside the live one leaves the live one's file alone.
    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(target))
    assert building_files(tmp_path) == [own]
    with zipfile.ZipFile(tmp_path / "artifacts.zip") as made:
        assert made.namelist() == ["manifest.json", "run_results.json"]

    out, err = live.communicate("go on\n", timeout=60)
    assert live.returncode == 0 and out.endswith("saved\n"), err
    assert sorted(os.listdir(tmp_path)) == ["artifacts.zip", "target"]
    assert len(cloud_service.of("POST", "/ci/job/artifacts")) == 2


@pytest.fixture
def file_lock_holder():
    """file_lock_holder(path): a live process that holds the flock of the file until the test
    ends."""
    started = []

    def hold(path):
        process = start_program(
            [
                sys.executable,
                "-c",
                "import fcntl, os, sys, time\n"
                "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "time.sleep(600)\n",
                str(path),
            ],
            text=True,
        )
        started.append(process)
        assert process.stdout.readline() == "held\n"

    yield hold
    for process in started:
        stop(process)


def test_only_files_of_dead_runs_are_cleared(
    cloud_service, tmp_path, monkeypatch, file_lock_holder
):
    """Anything that may be a live run's or someone else's stays: the sweep takes a regular file
    of the building name's exact form whose process is gone and whose lock is free."""
    dead_pid = ended_process_id()
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (tmp_path / "target").mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_text("not to be removed")

    def made(name):
        (work / name).write_text("half an archive")
        return name

    # Gone: of a dead process, unlocked.
    made(f"{BUILDING}{dead_pid}-a1B2c3")
    made(f"{BUILDING}{dead_pid}-Zz9Yy8")
    kept = [
        # Its process lives (this test's own parent process).
        made(f"{BUILDING}{os.getppid()}-a1B2c3"),
        # Not of the building name's form.
        made(f"{BUILDING}{dead_pid}-abc"),
        made(f"{BUILDING}{dead_pid}-a1B2c3.zip"),
        made(f"{BUILDING}x{dead_pid}-a1B2c3"),
        made(f"artifacts.zip.kestrovan-{dead_pid}-a1B2c3"),
        made(f"kestrovan-artifacts-{dead_pid}-a1B2c3"),
    ]
    # Its process id is gone, but a live process holds its lock (a run seen from another process
    # namespace).
    locked = made(f"{BUILDING}{dead_pid}-LOCKED")
    file_lock_holder(work / locked)
    kept.append(locked)
    (work / f"{BUILDING}{dead_pid}-FOLDER").mkdir()
    (work / f"{BUILDING}{dead_pid}-LINKED").symlink_to(elsewhere)
    kept += [f"{BUILDING}{dead_pid}-FOLDER", f"{BUILDING}{dead_pid}-LINKED"]

    save_artifacts(org="o", ref="r", token=TOKEN, dbt_project=stand_in_project(tmp_path / "target"))
    assert sorted(os.listdir(work)) == sorted(kept + ["artifacts.zip"])
    assert elsewhere.read_text() == "not to be removed"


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
