"""DBTTransition: the base and pull-request projects of one CI run, prepared by the constructor
(dbt deps, the base manifest, the deferral target, an earlier run's results) and built from
directories by create_for_ci."""

import json
import os

import pytest

from kestrovan.cli.project import DBTProject
from kestrovan.cli.transition import DBTTransition

pytestmark = pytest.mark.usefixtures("clean_env")

PROJECT_YML = "name: proj\nprofile: tiny\n"


@pytest.fixture
def shared_profiles(tmp_path, monkeypatch):
    """A DBT_PROFILES_DIR for every project of the test."""
    folder = tmp_path / "profiles"
    folder.mkdir()
    (folder / "profiles.yml").write_text(
        "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
        f"      path: {tmp_path / 'one.duckdb'}\n      threads: 1\n"
    )
    monkeypatch.setenv("DBT_PROFILES_DIR", str(folder))
    return folder


def lay_out(root, target="target", manifest=True):
    """A project folder, with a manifest in its target folder unless told otherwise."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "dbt_project.yml").write_text(PROJECT_YML)
    if manifest:
        (root / target).mkdir(parents=True, exist_ok=True)
        (root / target / "manifest.json").write_text(json.dumps({"nodes": {}, "from": str(root)}))


def make_project(root, target="target", manifest=True):
    lay_out(root, target, manifest)
    return DBTProject(
        dbt_root_path=str(root), target_path=str(root / target), dialect="duckdb", version="1.8"
    )


def record_dbt_runs(project, log, name):
    """Replace the project's dbt runs by a recorder appending (name, command) to log."""

    def run(command, *args, **kwargs):
        log.append((name, list(command), args, kwargs))
        return ("", "", True)

    project.run_dbt_command = run
    project.dbt_parse = lambda: log.append((name, ["parse"], (), {})) or ("", "", True)


def test_fields_in_declaration_order(tmp_path, shared_profiles):
    before, after = make_project(tmp_path / "base"), make_project(tmp_path / "pr")
    pair = DBTTransition(before, after)
    assert list(vars(pair)) == ["before", "after", "defer"]
    assert pair.before is before and pair.after is after and pair.defer is True
    assert before.manifest == {"nodes": {}, "from": str(tmp_path / "base")}
    assert after.deferral_target_path == before.target_path


@pytest.mark.parametrize(
    "deps,defer,base_manifest,expected",
    [
        # deps with the base manifest present: only the pull request gets dbt deps.
        (True, True, True, [("after", ["deps"])]),
        # deps without a base manifest: deps in both, then parse in the base.
        (True, True, False, [("after", ["deps"]), ("before", ["deps"]), ("before", ["parse"])]),
        # no deps and no base manifest: parse in the base without a deps run first.
        (False, True, False, [("before", ["parse"])]),
        # no deferral: the base is left alone.
        (True, False, False, [("after", ["deps"])]),
        (False, False, True, []),
    ],
)
def test_preparation_runs(tmp_path, shared_profiles, deps, defer, base_manifest, expected):
    before = make_project(tmp_path / "base", manifest=base_manifest)
    after = make_project(tmp_path / "pr")
    log = []
    record_dbt_runs(before, log, "before")
    record_dbt_runs(after, log, "after")
    if not base_manifest:
        # The stand-in parse writes the manifest the way dbt parse does.
        def parse():
            log.append(("before", ["parse"], (), {}))
            os.makedirs(before.target_path, exist_ok=True)
            with open(before.manifest_path, "w") as out:
                out.write('{"nodes": {}, "parsed": true}')
            return ("", "", True)

        before.dbt_parse = parse

    pair = DBTTransition(before, after, defer=defer, deps=deps)

    assert [(name, command) for name, command, _, _ in log] == expected
    # dbt deps runs with every other setting at its default.
    assert all(
        args == () and kwargs == {} for _, command, args, kwargs in log if command == ["deps"]
    )
    if defer:
        assert after.deferral_target_path == before.target_path
        assert hasattr(before, "manifest")
    else:
        assert not hasattr(before, "manifest")
        assert getattr(after, "deferral_target_path", None) is None
    assert pair.defer is defer


def test_base_manifest_still_missing_after_parse_escapes(tmp_path, shared_profiles):
    before = make_project(tmp_path / "base", manifest=False)
    after = make_project(tmp_path / "pr")
    before.dbt_parse = lambda: ("", "parse failed", False)
    with pytest.raises(Exception, match="dbt parse failed: parse failed"):
        DBTTransition(before, after)


def test_earlier_run_results_replace_the_pull_requests(tmp_path, shared_profiles):
    before, after = make_project(tmp_path / "base"), make_project(tmp_path / "pr")
    (tmp_path / "pr" / "target" / "run_results.json").write_text(
        '{"results": [{"unique_id": "stale"}]}'
    )
    earlier = tmp_path / "last_run"
    earlier.mkdir()
    (earlier / "run_results.json").write_text('{"results": [{"unique_id": "earlier"}]}')

    DBTTransition(before, after, prior_run_results_dir=str(earlier))

    assert after.run_results == {"results": [{"unique_id": "earlier"}]}
    assert json.loads((tmp_path / "pr" / "target" / "run_results.json").read_text()) == {
        "results": [{"unique_id": "earlier"}]
    }


def test_earlier_run_results_go_into_a_target_folder_made_for_them(tmp_path, shared_profiles):
    before, after = make_project(tmp_path / "base"), make_project(tmp_path / "pr", manifest=False)
    earlier = tmp_path / "last_run"
    earlier.mkdir()
    (earlier / "run_results.json").write_text('{"results": []}')
    DBTTransition(before, after, prior_run_results_dir=str(earlier))
    assert (tmp_path / "pr" / "target" / "run_results.json").read_text() == '{"results":[]}'


@pytest.mark.parametrize("prior", [None, ""])
def test_no_earlier_run_results_loads_none(tmp_path, shared_profiles, prior):
    before, after = make_project(tmp_path / "base"), make_project(tmp_path / "pr")
    DBTTransition(before, after, prior_run_results_dir=prior)
    assert not hasattr(after, "run_results")


def test_earlier_run_folder_without_run_results_escapes(tmp_path, shared_profiles):
    before, after = make_project(tmp_path / "base"), make_project(tmp_path / "pr")
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError):
        DBTTransition(before, after, prior_run_results_dir=str(tmp_path / "empty"))


@pytest.mark.parametrize(
    "artifacts,root,target",
    [
        ("artifacts/root/target", "artifacts/root", "artifacts/root/target"),
        # No separator: the parent is empty, so the base root is the working directory.
        ("target", "", "target"),
        # A trailing separator: the parent is the path itself.
        ("artifacts/root/target/", "artifacts/root/target", "artifacts/root/target"),
        # "~" is the home folder, for the artifacts and for their parent alike.
        ("~/base/target", "home/base", "home/base/target"),
    ],
)
def test_base_project_is_the_parent_of_the_artifacts(
    tmp_path, shared_profiles, monkeypatch, artifacts, root, target
):
    work = tmp_path / "work"
    make_project(work / "artifacts" / "root")
    (work / "artifacts" / "root" / "target").mkdir(parents=True, exist_ok=True)
    (work / "target").mkdir(parents=True)
    make_project(work / "home" / "base")
    make_project(work / "pr")
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(work / "home"))

    pair = DBTTransition.create_for_ci(
        "pr", "pr/kestrovan-target", artifacts, "duckdb", "1.8", deps=False, defer=False
    )

    assert pair.before.dbt_root_path == os.path.normpath(str(work / root))
    assert pair.before.target_path == os.path.normpath(str(work / target))
    assert pair.after.dbt_root_path == str(work / "pr")
    assert pair.after.target_path == str(work / "pr" / "kestrovan-target")
    assert pair.before.dialect == "duckdb" and pair.after.version == "1.8"


def test_create_for_ci_prepares_the_pair(tmp_path, shared_profiles):
    make_project(tmp_path / "base")
    make_project(tmp_path / "pr")
    earlier = tmp_path / "last_run"
    earlier.mkdir()
    (earlier / "run_results.json").write_text('{"results": []}')

    pair = DBTTransition.create_for_ci(
        str(tmp_path / "pr"),
        str(tmp_path / "pr" / "target"),
        str(tmp_path / "base" / "target"),
        "duckdb",
        "1.8",
        deps=False,
        artifacts_dir_last_run=str(earlier),
    )

    assert pair.before.manifest["from"] == str(tmp_path / "base")
    assert pair.after.deferral_target_path == str(tmp_path / "base" / "target")
    assert pair.after.run_results == {"results": []}


def test_create_for_ci_builds_the_class_it_is_called_on(tmp_path, shared_profiles):
    class Recorded(DBTTransition):
        pass

    make_project(tmp_path / "base")
    make_project(tmp_path / "pr")
    pair = Recorded.create_for_ci(
        str(tmp_path / "pr"),
        str(tmp_path / "pr" / "target"),
        str(tmp_path / "base" / "target"),
        "duckdb",
        "1.8",
        deps=False,
    )
    assert type(pair) is Recorded


def test_create_for_ci_defaults_run_deps(tmp_path, shared_profiles, monkeypatch):
    make_project(tmp_path / "base")
    make_project(tmp_path / "pr")
    seen = []
    monkeypatch.setattr(
        DBTProject,
        "run_dbt_command",
        lambda self, command, *a, **k: seen.append((self.dbt_root_path, command)) or ("", "", True),
    )
    DBTTransition.create_for_ci(
        str(tmp_path / "pr"),
        str(tmp_path / "pr" / "target"),
        str(tmp_path / "base" / "target"),
        "duckdb",
        "1.8",
    )
    assert seen == [(str(tmp_path / "pr"), ["deps"])]


@pytest.mark.parametrize(
    "missing,message",
    [("base", "Project path do not exist: "), ("pr", "Project path do not exist: ")],
)
def test_project_errors_escape_base_first(tmp_path, shared_profiles, missing, message):
    if missing != "base":
        make_project(tmp_path / "base")
    with pytest.raises(Exception, match=message) as caught:
        DBTTransition.create_for_ci(
            str(tmp_path / "pr"),
            str(tmp_path / "pr" / "target"),
            str(tmp_path / "base" / "target"),
            "duckdb",
            "1.8",
            deps=False,
        )
    assert str(caught.value).endswith(str(tmp_path / missing))


def test_no_profiles_anywhere_escapes(tmp_path, monkeypatch):
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    lay_out(tmp_path / "base")
    lay_out(tmp_path / "pr")
    with pytest.raises(Exception, match="^Could not find profiles.yml file in the project folder "):
        DBTTransition.create_for_ci(
            str(tmp_path / "pr"),
            str(tmp_path / "pr" / "target"),
            str(tmp_path / "base" / "target"),
            "duckdb",
            "1.8",
            deps=False,
        )


def test_a_pair_pickles_with_its_projects(tmp_path, shared_profiles):
    import pickle

    pair = DBTTransition(make_project(tmp_path / "base"), make_project(tmp_path / "pr"))
    copy = pickle.loads(pickle.dumps(pair))
    assert type(copy) is DBTTransition and copy.defer is True
    assert copy.after.deferral_target_path == pair.before.target_path
    assert copy.before.manifest == pair.before.manifest
