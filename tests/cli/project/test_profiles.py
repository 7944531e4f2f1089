"""The profiles.yml a project's dbt reads: where it is found, its default target, and writing it
back, also by threads that each read and write their own."""

import os
import stat

import pytest

from tests.cli.project.records import (
    PROJECT_YML,
    ROUNDS,
    THREADS,
    all_at_once,
    new_project,
    raised_message,
)

pytestmark = pytest.mark.usefixtures("clean_env")


@pytest.mark.parametrize(
    "env_dir,in_root,in_home,expected",
    [
        ("ENVDIR", True, True, "ENVDIR"),
        ("~/not/expanded", True, True, "~/not/expanded"),
        ("", True, True, ""),
        (None, True, True, "ROOT"),
        (None, False, True, "HOME/.dbt"),
        (None, False, False, None),
    ],
)
def test_profiles_directory_search(
    make_root, monkeypatch, tmp_path, clean_env, env_dir, in_root, in_home, expected
):
    root = make_root(profiles=in_root)
    if in_home:
        (clean_env / ".dbt").mkdir()
        (clean_env / ".dbt" / "profiles.yml").write_text("x: 1\n")
    # ENVDIR names a folder without profiles.yml: the variable wins all the same.
    env_folder = tmp_path / "envdir"
    env_folder.mkdir()
    project = new_project(root, dbt_profiles_dir="given")
    if env_dir is not None:
        monkeypatch.setenv("DBT_PROFILES_DIR", env_dir.replace("ENVDIR", str(env_folder)))
    if expected is None:
        with pytest.raises(Exception) as excinfo:
            project.get_profiles_dir()
        assert raised_message(excinfo) == (
            f"Could not find profiles.yml file in the project folder {root} nor in "
            f"{clean_env}/.dbt (DBT_PROFILES_DIR is not set)"
        )
        return
    want = (
        expected.replace("ENVDIR", str(env_folder))
        .replace("ROOT", str(root))
        .replace("HOME", str(clean_env))
    )
    assert project.get_profiles_dir() == want


PROFILES = """\
# Profiles for the shop.
other:
  target: main
  outputs:
    main:
      type: duckdb
      path: other.duckdb
tiny:
  target: dev  # the default
  outputs:
    prod:
      type: duckdb
      schema: 'prod_schema'
      path: prod.duckdb
    dev:
      type: duckdb
      path: "{{ env_var('TINY_PATH') }}"
      schema: dev_schema  # changed by the tests
      threads: 1
      extensions:
        - httpfs
        - parquet
"""


def test_profile_target_is_the_default_output(make_root):
    root = make_root()
    (root / "profiles.yml").write_text(PROFILES)
    project = new_project(root)
    whole, settings = project.get_profile_target()
    assert settings["schema"] == "dev_schema"
    # Templated values come back unrendered.
    assert settings["path"] == "{{ env_var('TINY_PATH') }}"
    assert list(whole) == ["other", "tiny"]
    settings["schema"] = "changed"
    assert whole["tiny"]["outputs"]["dev"]["schema"] == "changed"


def test_profile_target_rereads_project_file(make_root):
    root = make_root()
    (root / "profiles.yml").write_text(PROFILES)
    project = new_project(root)
    (root / "dbt_project.yml").write_text("name: proj\nprofile: other\n")
    _, settings = project.get_profile_target()
    assert settings["path"] == "other.duckdb"
    assert project.dbt_project_yml["profile"] == "other"


@pytest.mark.parametrize("project_yml", [None, "", "# only a comment\n"])
def test_profile_target_without_project_file(make_root, project_yml):
    root = make_root(project_yml=project_yml)
    project = new_project(root)
    with pytest.raises(Exception) as excinfo:
        project.get_profile_target()
    assert raised_message(excinfo) == "No dbt project yml found"


def test_profile_target_missing_profile(make_root):
    root = make_root(project_yml="name: proj\nprofile: nobody\n")
    project = new_project(root)
    with pytest.raises(Exception) as excinfo:
        project.get_profile_target()
    assert raised_message(excinfo) == (
        f"The dbt profiles file {root / 'profiles.yml'} has no profile named 'nobody'"
    )


def test_update_profile_keeps_comments_order_and_mode(make_root):
    root = make_root()
    path = root / "profiles.yml"
    path.write_text(PROFILES)
    path.chmod(0o600)
    project = new_project(root)
    whole, settings = project.get_profile_target()
    settings["schema"] = "new_schema"
    project.update_profile(whole)

    expected = PROFILES.replace("schema: dev_schema", "schema: new_schema").replace(
        "'prod_schema'", "prod_schema"
    )
    assert path.read_text() == expected
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert sorted(os.listdir(root)) == ["dbt_project.yml", "profiles.yml"]


def test_update_profile_failure_leaves_file_intact(make_root):
    root = make_root()
    path = root / "profiles.yml"
    path.write_text(PROFILES)
    before = path.read_bytes()
    project = new_project(root)
    whole, settings = project.get_profile_target()
    settings["schema"] = object()  # the YAML writer cannot represent it
    with pytest.raises(Exception, match="cannot represent"):
        project.update_profile(whole)
    assert path.read_bytes() == before
    assert sorted(os.listdir(root)) == ["dbt_project.yml", "profiles.yml"]

    # The shared writer is usable again: the same mapping, mended, is written whole.
    settings["schema"] = "new_schema"
    project.update_profile(whole)
    assert path.read_text() == (
        PROFILES.replace("schema: dev_schema", "schema: new_schema").replace(
            "'prod_schema'", "prod_schema"
        )
    )


def test_update_profile_creates_file_in_profiles_dir(make_root, tmp_path, monkeypatch):
    root = make_root()
    project = new_project(root)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.setenv("DBT_PROFILES_DIR", str(elsewhere))
    project.update_profile({"p": {"target": "dev", "outputs": {"dev": {"threads": [1, 2]}}}})
    assert (elsewhere / "profiles.yml").read_text() == (
        "p:\n  target: dev\n  outputs:\n    dev:\n      threads:\n        - 1\n        - 2\n"
    )
    assert (root / "profiles.yml").read_text().startswith("tiny:")


THREAD_PROFILES = """\
{profile}:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {profile}.duckdb  # next to the project
      schema: s{n}
      threads: 1
"""


def test_threads_reading_and_writing_profiles_each_keep_their_own(make_root, quick_turns):
    from kestrovan.cli.project import DBTProject

    roots = []
    for n in range(THREADS):
        root = make_root(
            project_yml=PROJECT_YML.format(profile=f"p{n}", n=n), profiles=False, name=f"p{n}"
        )
        (root / "profiles.yml").write_text(THREAD_PROFILES.format(profile=f"p{n}", n=n))
        roots.append(root)
    projects = [
        DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.8") for root in roots
    ]

    def read_and_write(n):
        for _ in range(ROUNDS):
            whole, settings = projects[n].get_profile_target()
            assert (list(whole), settings["schema"]) == ([f"p{n}"], f"s{n}")
            assert projects[n].dbt_project_yml["profile"] == f"p{n}"
            projects[n].update_profile(whole)

    assert all_at_once(read_and_write) == []
    # Written back as read: comments, layout and each project's own values.
    for n, root in enumerate(roots):
        assert (root / "profiles.yml").read_text() == THREAD_PROFILES.format(profile=f"p{n}", n=n)


# A folder that is no dbt project (an empty one, or a project's models folder given as the
# project) is said to be one, before the profiles.yml it lacks too.
@pytest.mark.parametrize("folder", ["empty", "models"])
def test_a_folder_without_dbt_project_yml_is_named_for_it(make_root, clean_env, folder):
    root = make_root(project_yml=None, profiles=False)
    if folder == "models":
        (root / "dbt_project.yml").write_text("name: proj\nprofile: tiny\n")
        root = root / "models"
        root.mkdir()
    with pytest.raises(Exception) as excinfo:
        new_project(root)
    assert raised_message(excinfo) == (
        f"Could not find dbt_project.yml in the project folder {root}: it is no dbt project "
        f"(nor is there a profiles.yml in it or in {clean_env}/.dbt, and DBT_PROFILES_DIR is "
        "not set)"
    )
