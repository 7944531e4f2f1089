"""DBTProject artifacts: the manifest and catalog mounted, built and saved (also one a killed run
cut short, and one whose build fails with dbt's own message), damaged ones named, and the run
results."""

import json
import os
import stat

import orjson
import pytest

from tests.cli.project.records import CATALOG, DAMAGED_ARTIFACTS, project_args
from tests.helpers import one_json_line, run_cli

pytestmark = pytest.mark.usefixtures("clean_env")


@pytest.fixture
def producer(monkeypatch, write_json):
    """Stand in for the dbt run that writes an artifact: producer(project, operation, path_member,
    writes=True) replaces the operation, which then writes {"run": n} on its n-th call.
    Returns the list of calls."""

    def install(project, operation, path_member, writes=True):
        calls = []

        def run(*args, **kwargs):
            calls.append((args, kwargs))
            if writes:
                write_json(getattr(project, path_member), {"nodes": {}, "run": len(calls)})
            return ("", "", True)

        monkeypatch.setattr(project, operation, run, raising=False)
        return calls

    return install


ARTIFACTS = [
    pytest.param("manifest", "mount_manifest", "manifest_path", "dbt_parse", id="manifest"),
    pytest.param("catalog", "mount_catalog", "catalog_path", "dbt_docs_generate", id="catalog"),
]


@pytest.mark.parametrize("member,mount,path_member,operation", ARTIFACTS)
class TestMount:
    def test_defaults_read_once(
        self, project, producer, write_json, member, mount, path_member, operation
    ):
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)()
        write_json(getattr(project, path_member), {"nodes": {}, "version": 2})
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "version": 1}
        assert calls == []

    def test_force_read_rereads_without_dbt(
        self, project, producer, write_json, member, mount, path_member, operation
    ):
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)()
        write_json(getattr(project, path_member), {"nodes": {}, "version": 2})
        getattr(project, mount)(force_read=True)
        assert getattr(project, member) == {"nodes": {}, "version": 2}
        assert calls == []

    def test_force_run_always_runs(
        self, project, producer, write_json, member, mount, path_member, operation
    ):
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)(force_run=True)
        assert getattr(project, member) == {"nodes": {}, "run": 1}
        getattr(project, mount)(force_run=True)
        assert getattr(project, member) == {"nodes": {}, "run": 2}
        # The producer is called without arguments.
        assert calls == [((), {}), ((), {})]

    def test_missing_file_runs_once(self, project, producer, member, mount, path_member, operation):
        calls = producer(project, operation, path_member)
        getattr(project, mount)()
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 1}
        assert len(calls) == 1

    def test_read_false(self, project, producer, member, mount, path_member, operation):
        calls = producer(project, operation, path_member)
        # Missing file: produced, not loaded.
        getattr(project, mount)(read=False)
        assert len(calls) == 1 and not hasattr(project, member)
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 1}
        # Unforced with a loaded member: nothing happens, the member stays.
        getattr(project, mount)(read=False)
        assert hasattr(project, member)
        # Forced read with read False drops it without a run; the next mount reads again.
        getattr(project, mount)(read=False, force_read=True)
        assert len(calls) == 1 and not hasattr(project, member)
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 1} and len(calls) == 1
        getattr(project, mount)(read=False, force_run=True)
        assert len(calls) == 2 and not hasattr(project, member)

    def test_producer_writes_nothing(
        self, project, producer, member, mount, path_member, operation
    ):
        calls = producer(project, operation, path_member, writes=False)
        with pytest.raises(FileNotFoundError) as excinfo:
            getattr(project, mount)()
        assert excinfo.value.filename == getattr(project, path_member)
        assert len(calls) == 1 and not hasattr(project, member)

    def test_damaged_file_is_built_again(
        self, project, producer, write_json, member, mount, path_member, operation
    ):
        # A file cut short (a run killed while dbt wrote it) counts as missing: dbt builds it
        # again, also on a forced read, instead of every later call failing on it.
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)()
        with open(getattr(project, path_member), "w") as file:
            file.write('{"version": ')
        getattr(project, mount)(force_read=True)
        assert getattr(project, member) == {"nodes": {}, "run": 1} and len(calls) == 1
        del project.__dict__[member]
        with open(getattr(project, path_member), "w") as file:
            file.write("")
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 2} and len(calls) == 2

    @pytest.mark.parametrize("left", [None, '{"nodes": {'], ids=["missing", "damaged"])
    def test_failed_build_reports_dbt_failure(
        self, project, monkeypatch, member, mount, path_member, operation, left
    ):
        # The run that was to build the file failed and left none (or a damaged one): the
        # error is dbt's, not the missing file; the member keeps its state.
        path = getattr(project, path_member)
        if left is not None:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(left)
        output = (
            "12:00:00  Encountered an error:\nRuntime Error\n  The profile 'tiny' does "
            "not have a target named 'prod'.\n"
        )
        monkeypatch.setattr(project, operation, lambda: (output, "", False), raising=False)
        with pytest.raises(Exception) as excinfo:
            getattr(project, mount)()
        message = str(excinfo.value)
        assert type(excinfo.value) is Exception
        assert path in message and "does not have a target named 'prod'" in message
        assert not hasattr(project, member)
        # Without a marker in its output, the run's error text is the message.
        monkeypatch.setattr(
            project, operation, lambda: ("", "[Errno 28] No space left", False), raising=False
        )
        with pytest.raises(Exception, match=r"failed: \[Errno 28\] No space left"):
            getattr(project, mount)()


def test_catalog_force_flags_by_position(project, producer, write_json):
    # mount_catalog's flags stand as (read, force_run, force_read).
    calls = producer(project, "dbt_docs_generate", "catalog_path")
    write_json(project.catalog_path, {"nodes": {}, "version": 1})
    project.mount_catalog(True, True, False)
    assert project.catalog == {"nodes": {}, "run": 1}
    write_json(project.catalog_path, {"nodes": {}, "version": 2})
    project.mount_catalog(True, False, True)
    assert project.catalog == {"nodes": {}, "version": 2} and len(calls) == 1


def test_save_catalog_writes_the_change_compactly(project, producer, write_json):
    calls = producer(project, "dbt_docs_generate", "catalog_path")
    path = project.catalog_path
    write_json(path, CATALOG)
    os.chmod(path, 0o640)
    project.mount_catalog()
    columns = {"id": {"type": "BIGINT", "index": 0, "name": "id", "comment": None}}
    project.catalog["nodes"]["model.p.orders"]["columns"] = columns
    project.save_catalog()

    expected = json.loads(json.dumps(CATALOG))
    expected["nodes"]["model.p.orders"]["columns"] = columns
    with open(path, "rb") as file:
        assert file.read() == orjson.dumps(expected)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert calls == []
    # No temporary file left beside it (the target directory's lock file stays, by design).
    assert sorted(os.listdir(os.path.dirname(path))) == [".kestrovan.lock", "catalog.json"]


def test_save_catalog_loads_or_generates_first(project, producer, write_json):
    write_json(project.catalog_path, CATALOG)
    project.save_catalog()
    with open(project.catalog_path, "rb") as file:
        assert file.read() == orjson.dumps(CATALOG)
    os.remove(project.catalog_path)
    del project.catalog
    calls = producer(project, "dbt_docs_generate", "catalog_path")
    project.save_catalog()
    assert len(calls) == 1 and project.catalog == {"nodes": {}, "run": 1}


def test_run_results_absent_none_and_loaded(project, write_json):
    assert not hasattr(project, "run_results")
    assert project.get_run_results() is None
    assert hasattr(project, "run_results") and project.run_results is None
    write_json(project.run_results_path, {"results": [{"status": "success"}]})
    assert project.get_run_results() == {"results": [{"status": "success"}]}
    write_json(project.run_results_path, {"results": []})
    assert project.get_run_results() == {"results": []}
    assert project.run_results == {"results": []}
    os.remove(project.run_results_path)
    assert project.get_run_results() is None and hasattr(project, "run_results")


def test_unreadable_run_results_keep_earlier_value(project, write_json):
    write_json(project.run_results_path, {"results": []})
    project.get_run_results()
    with open(project.run_results_path, "w") as file:
        file.write("not json")
    with pytest.raises(orjson.JSONDecodeError):
        project.get_run_results()
    assert project.run_results == {"results": []}


# A damaged artifact names its file and what is wrong with it, whichever of the three it is. A
# manifest or catalog that is not valid JSON is built again instead (see TestMount), so the JSON
# damage is shown on run results, and on the others after a build that leaves the damage.
DAMAGE = {
    # text of the file, kind of error, what the message says is wrong
    "truncated": ('{"nodes": {"model.p.a": {"name": "a"', orjson.JSONDecodeError, "not valid JSON"),
    "not JSON": ("<html>Bad gateway</html>", orjson.JSONDecodeError, "not valid JSON"),
    "no top-level key": ('{"metadata": {}}', ValueError, "is missing"),
    "not an object": ("[]", ValueError, "a JSON object was expected"),
}


@pytest.mark.parametrize("artifact", DAMAGED_ARTIFACTS)
@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_artifact_names_the_file_and_the_damage(project, monkeypatch, artifact, damage):
    load, path_member, key, producer = DAMAGED_ARTIFACTS[artifact]
    text, kind, what = DAMAGE[damage]
    path = getattr(project, path_member)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    if producer is not None:
        # A build that succeeds but leaves the file as it was.
        monkeypatch.setattr(project, producer, lambda: ("", "", True), raising=False)
    with pytest.raises(kind) as excinfo:
        load(project)
    message = str(excinfo.value)
    assert path in message and what in message
    if damage == "no top-level key":
        assert f'"{key}"' in message


def test_dump_run_results_names_a_damaged_file(project, tmp_path):
    earlier = tmp_path / "earlier"
    earlier.mkdir()
    (earlier / "run_results.json").write_text('{"results": [')
    with pytest.raises(orjson.JSONDecodeError, match="run_results.json"):
        project.dump_run_results_from_dir(str(earlier))
    assert not os.path.exists(project.run_results_path)


def test_dump_run_results_from_dir(project, tmp_path, write_json):
    earlier = tmp_path / "earlier_run"
    earlier.mkdir()
    with pytest.raises(FileNotFoundError):
        project.dump_run_results_from_dir(str(earlier))
    assert not hasattr(project, "run_results")

    document = {"results": [{"unique_id": "model.p.a", "status": "error"}], "elapsed_time": 1.5}
    write_json(earlier / "run_results.json", document)
    os.makedirs(project.target_path)
    project.dump_run_results_from_dir(str(earlier))
    assert project.run_results == document
    with open(project.run_results_path, "rb") as file:
        assert file.read() == orjson.dumps(document)
    assert project.get_run_results() == document

    with pytest.raises(FileNotFoundError):
        project.dump_run_results_from_dir(str(tmp_path / "nowhere"))
    assert project.run_results == document


def test_dump_run_results_without_target_directory(project, tmp_path, write_json):
    earlier = tmp_path / "earlier_run"
    write_json(earlier / "run_results.json", {"results": []})
    with pytest.raises(FileNotFoundError):
        project.dump_run_results_from_dir(str(earlier))
    # The member is set before the write fails.
    assert project.run_results == {"results": []}


def new_file_mode():
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


@pytest.mark.parametrize("dangling", [False, True], ids=["link to a file", "dangling link"])
@pytest.mark.parametrize("artifact", ["catalog", "run results"])
def test_an_artifact_the_program_writes_replaces_a_link_in_its_place(
    project, tmp_path, write_json, artifact, dangling
):
    """The catalog that describe updates and the run results a CI run carries over are the
    program's own writes into the target folder: a link there (to a file of the user's outside,
    or to none) gives way to a new file, and nothing is written where it points."""
    outside = tmp_path / "outside"
    outside.mkdir()
    theirs = outside / "theirs.json"
    if not dangling:
        theirs.write_text('{"theirs": true}')
        theirs.chmod(0o600)
    os.makedirs(project.target_path)
    document = CATALOG if artifact == "catalog" else {"results": [], "elapsed_time": 1.5}
    if artifact == "catalog":
        path = project.catalog_path
        os.symlink(theirs, path)
        project.catalog = json.loads(json.dumps(document))
        project.save_catalog()
    else:
        path = project.run_results_path
        os.symlink(theirs, path)
        write_json(tmp_path / "earlier" / "run_results.json", document)
        project.dump_run_results_from_dir(str(tmp_path / "earlier"))

    assert not os.path.islink(path)
    with open(path, "rb") as file:
        assert file.read() == orjson.dumps(document)
    assert stat.S_IMODE(os.stat(path).st_mode) == new_file_mode()
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == (
        {} if dangling else {"theirs.json": b'{"theirs": true}'}
    )
    # Nothing else is left in the target folder (the lock file stays, by design).
    assert set(os.listdir(project.target_path)) - {".kestrovan.lock"} == {os.path.basename(path)}


@pytest.mark.dbt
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
@pytest.mark.dbt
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
