"""DBTProject construction and the paths it derives from the project, also by threads that each
build their own record on one project."""

import os

import pytest

from kestrovan.cli.dbt.dialect import DBTVersion
from kestrovan.cli.project import DBTProject
from tests.cli.project.records import PROJECT_YML, ROUNDS, all_at_once, new_project, raised_message

pytestmark = pytest.mark.usefixtures("clean_env")

TEMPLATED = (
    "Kestrovan CLI does not support templated target paths. Please specify target explicitly "
    "or use DBT_TARGET_PATH"
)


def test_defaults_without_project_file(make_root):
    root = make_root(project_yml=None)
    project = new_project(root)
    assert project.dbt_project_yml is None
    assert project.dbt_root_path == str(root)
    assert project.target_path == f"{root}/target"
    assert (
        project.manifest_path,
        project.catalog_path,
        project.compiled_sql_path,
        project.run_sql_path,
        project.run_results_path,
    ) == (
        f"{root}/target/manifest.json",
        f"{root}/target/catalog.json",
        f"{root}/target/compiled",
        f"{root}/target/run",
        f"{root}/target/run_results.json",
    )
    assert project.macro_path == f"{root}/macros"
    assert project.dbt_profiles_dir == str(root)
    assert project.dialect == "duckdb" and project.version == "1.8"
    assert project.max_threads == 4 and DBTProject.max_threads == 4
    for member in (
        "manifest",
        "catalog",
        "model_graph",
        "db",
        "run_results",
        "manifest_obj",
        "connection",
        "deferral_target_path",
        "packages_path",
    ):
        assert not hasattr(project, member), member


def test_root_is_made_absolute_and_normalised(make_root, monkeypatch, tmp_path):
    root = make_root()
    monkeypatch.chdir(tmp_path)
    project = new_project("./proj/../proj/")
    assert project.dbt_root_path == str(root)
    assert project.target_path == f"{root}/target"


def test_root_with_tilde(make_root, clean_env):
    root = clean_env / "home_proj"
    root.mkdir()
    (root / "profiles.yml").write_text("x: 1\n")
    project = new_project("~/home_proj")
    assert project.dbt_root_path == str(root)


# Columns: version, "target-path" in dbt_project.yml, DBT_TARGET_PATH (None: unset),
# explicit target_path argument, expected target directory (ROOT, CWD and HOME stand for
# the project root, the working directory and the home directory) or the templated error.
TARGET_CASES = [
    ("1.8", None, None, None, "ROOT/target"),
    ("1.6", "out", None, None, "ROOT/out"),
    ("1.5", "out", None, None, "ROOT/out"),
    ("1.7", "out", None, None, "ROOT/target"),
    ("1.8", "out", None, None, "ROOT/target"),
    ("1.6", "out", "build", None, "ROOT/build"),
    ("1.6", "out", "/abs/elsewhere", None, "/abs/elsewhere"),
    ("1.8", None, "", None, "ROOT/"),
    ("1.6", "out", "build", "explicit", "CWD/explicit"),
    ("1.8", None, None, "t", "CWD/t"),
    # "~" in a target directory is the home folder; DBT_TARGET_PATH is joined to the root as
    # written.
    ("1.8", None, None, "~/t", "HOME/t"),
    ("1.8", None, None, "~", "HOME"),
    ("1.8", None, "~root", None, "ROOT/~root"),
    ("1.8", None, None, "/abs/t/../u", "/abs/u"),
    ("1.8", None, None, "", "ROOT/target"),
    ("1.3", "{{ env_var('T') }}", None, None, TEMPLATED),
    ("1.6", "{{ env_var('T') }}", None, None, TEMPLATED),
    ("1.7", "{{ env_var('T') }}", None, None, "ROOT/target"),
    ("1.8", "{{ env_var('T') }}", None, None, "ROOT/target"),
    ("1.6", "{{ env_var('T') }}", "build", None, "ROOT/build"),
    ("1.6", "{{ env_var('T') }}", None, "explicit", "CWD/explicit"),
]


@pytest.mark.parametrize("version,yml_target,env_target,explicit,expected", TARGET_CASES)
def test_target_directory_resolution(
    make_root, monkeypatch, tmp_path, clean_env, version, yml_target, env_target, explicit, expected
):
    project_yml = "name: proj\nprofile: tiny\n"
    if yml_target is not None:
        project_yml += f'target-path: "{yml_target}"\n'
    root = make_root(project_yml=project_yml)
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    if env_target is not None:
        monkeypatch.setenv("DBT_TARGET_PATH", env_target)
    kwargs = {} if explicit is None else {"target_path": explicit}

    if expected == TEMPLATED:
        with pytest.raises(Exception) as excinfo:
            new_project(root, version=version, **kwargs)
        assert raised_message(excinfo) == TEMPLATED
        return

    project = new_project(root, version=version, **kwargs)
    want = (
        expected.replace("ROOT", str(root)).replace("CWD", str(cwd)).replace("HOME", str(clean_env))
    )
    assert project.target_path == want
    # The five artifact paths follow the resolved directory.
    assert project.manifest_path == os.path.join(want, "manifest.json")
    assert project.run_results_path == os.path.join(want, "run_results.json")


@pytest.mark.parametrize(
    "macro_paths,expected",
    [
        (None, "ROOT/macros"),
        ('["src/macros", "macros"]', "ROOT/macros"),
        ('["src/macros"]', "ROOT/src/macros"),
        ('["./macros", "other"]', "ROOT/./macros"),
        ('["macros/", "other"]', "ROOT/macros/"),
        ('["/abs/macros"]', "/abs/macros"),
        ('["/abs/macros", "macros"]', "ROOT/macros"),
        # Temporary macros are written only inside the project: a folder there comes first.
        ('["../shared_macros", "src/macros"]', "ROOT/src/macros"),
        ('["/abs/macros", "macros/own"]', "ROOT/macros/own"),
        ('["../shared_macros"]', "ROOT/../shared_macros"),
    ],
)
def test_macro_path(make_root, macro_paths, expected):
    project_yml = "name: proj\n" + (f"macro-paths: {macro_paths}\n" if macro_paths else "")
    root = make_root(project_yml=project_yml)
    project = new_project(root)
    assert project.macro_path == expected.replace("ROOT", str(root))
    assert project.get_macro_path() == project.macro_path


def test_empty_macro_paths_keep_the_default_folder(make_root):
    # dbt takes a project that lists no macro folder; the temporary macros' runner refuses it.
    root = make_root(project_yml="name: proj\nmacro-paths: []\n")
    assert new_project(root).macro_path == str(root / "macros")


@pytest.mark.parametrize(
    "project_yml,expected",
    [
        ("name: proj\n", "ROOT/dbt_packages"),
        ("name: proj\npackages-install-path: vendor/pkgs\n", "ROOT/vendor/pkgs"),
        (None, "ROOT/dbt_packages"),
    ],
)
def test_packages_path(make_root, project_yml, expected):
    root = make_root(project_yml=project_yml)
    project = new_project(root)
    assert not hasattr(project, "packages_path")
    assert project.get_packages_path() == expected.replace("ROOT", str(root))
    assert project.packages_path == expected.replace("ROOT", str(root))


@pytest.mark.parametrize(
    "version,version_tuple,dbt1_5,dbt1_6",
    [
        ("1.3", (1, 3), False, False),
        ("1.4", (1, 4), False, False),
        ("1.5", (1, 5), True, False),
        ("1.6", (1, 6), True, True),
        ("1.7", (1, 7), True, True),
        ("1.8", (1, 8), True, True),
    ],
)
@pytest.mark.parametrize("as_enum", [False, True], ids=["text", "enum"])
def test_version_flags(make_root, version, version_tuple, dbt1_5, dbt1_6, as_enum):
    given = DBTVersion(version) if as_enum else version
    project = new_project(make_root(), version=given)
    assert project.version_tuple == version_tuple
    assert type(project.version_tuple) is tuple
    assert (project.dbt1_5, project.dbt1_6) == (dbt1_5, dbt1_6)
    assert project.version is given


def test_empty_texts_count_as_not_given(make_root):
    root = make_root()
    project = new_project(root, target_path="", deferral_target_path="", dbt_profiles_dir="")
    assert project.target_path == f"{root}/target"
    assert not hasattr(project, "deferral_target_path")
    assert project.dbt_profiles_dir == str(root)


def test_given_directories(make_root, monkeypatch, tmp_path, clean_env):
    root = make_root()
    monkeypatch.chdir(tmp_path)
    project = new_project(root, deferral_target_path="state/", dbt_profiles_dir="~/profiles")
    assert project.deferral_target_path == f"{tmp_path}/state"
    # The profiles directory is kept as given, not resolved.
    assert project.dbt_profiles_dir == "~/profiles"
    project = new_project(root, deferral_target_path="~/s/../state")
    assert project.deferral_target_path == f"{clean_env}/state"


def test_extra_keyword_arguments_are_ignored(make_root):
    root = make_root()
    first = new_project(root, deferral_target_path=str(root / "state"), unknown=1)
    # A record can be rebuilt from the names and values of another's members.
    again = DBTProject(**vars(first))
    assert vars(again) == vars(first)


def test_project_file_with_only_comments(make_root):
    root = make_root(project_yml="# nothing here yet\n# name: proj\n")
    project = new_project(root)
    assert project.dbt_project_yml is None
    assert project.target_path == f"{root}/target"


def test_project_file_is_a_round_trip_mapping(make_root):
    root = make_root(project_yml="# top\nname: proj  # the name\nprofile: tiny\n")
    project = new_project(root)
    assert list(project.dbt_project_yml) == ["name", "profile"]
    assert project.dbt_project_yml["name"] == "proj"
    assert hasattr(project.dbt_project_yml, "ca")  # ruamel keeps the comments


def test_malformed_project_file_fails(make_root):
    root = make_root(project_yml="name: [unclosed\n")
    with pytest.raises(Exception, match="flow sequence|expected"):
        new_project(root)


def test_missing_root_with_profiles_found(tmp_path, monkeypatch):
    profiles = tmp_path / "profiles"
    profiles.mkdir()
    (profiles / "profiles.yml").write_text("x: 1\n")
    monkeypatch.setenv("DBT_PROFILES_DIR", str(profiles))
    missing = tmp_path / "nowhere" / ".." / "absent"
    with pytest.raises(Exception) as excinfo:
        new_project(missing)
    assert raised_message(excinfo) == f"Project path do not exist: {tmp_path}/absent"

    monkeypatch.delenv("DBT_PROFILES_DIR")
    with pytest.raises(Exception) as excinfo:
        new_project(missing, dbt_profiles_dir=str(profiles))
    assert raised_message(excinfo) == f"Project path do not exist: {tmp_path}/absent"


def test_missing_root_is_said_before_profiles_or_artifacts_are_looked_for(
    tmp_path, monkeypatch, clean_env
):
    # Without profiles anywhere, and with a manifest asked for: neither the profiles search nor a
    # dbt parse in the missing folder gets to speak first.
    calls = []
    monkeypatch.setattr(DBTProject, "dbt_parse", lambda self: calls.append(self) or ("", "", False))
    for load in ({}, {"manifest_req": True, "dbt_profiles_dir": str(tmp_path)}):
        with pytest.raises(Exception) as excinfo:
            new_project(tmp_path / "absent", **load)
        assert raised_message(excinfo) == f"Project path do not exist: {tmp_path}/absent"
    assert calls == []


def test_manifest_and_catalog_requested(make_root, write_json):
    root = make_root()
    write_json(root / "target" / "manifest.json", {"nodes": {"model.proj.a": {}}})
    write_json(root / "target" / "catalog.json", {"nodes": {}, "sources": {}})
    project = new_project(root, manifest_req=True)
    assert project.manifest == {"nodes": {"model.proj.a": {}}}
    assert not hasattr(project, "catalog")
    project = new_project(root, catalog_req=True)
    assert project.catalog == {"nodes": {}, "sources": {}}
    assert not hasattr(project, "manifest")


def test_threads_building_their_own_projects_on_one_project_all_succeed(make_root, quick_turns):
    from kestrovan.cli.project import DBTProject

    root = make_root(project_yml=PROJECT_YML.format(profile="tiny", n=0))

    def build(n):
        for _ in range(ROUNDS):
            # dbt 1.6 still takes the target directory from the project file.
            project = DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.6")
            assert project.dbt_project_yml["models"]["shop"]["marts"]["+tags"] == [
                "daily",
                "finance",
            ]
            assert project.target_path == str(root / "build_0")
            assert project.macro_path == str(root / "macros")

    assert all_at_once(build) == []
