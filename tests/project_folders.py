"""Fixtures of the tests that make dbt projects: a clean dbt environment, small project folders,
JSON files written for them, and threads that take turns often."""

import json
import shutil
import sys
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parent / "fixtures"

TINY_PROFILES = """\
tiny:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: tiny.duckdb
      threads: 1
"""


@pytest.fixture
def quick_turns():
    """Threads take turns as often as the interpreter allows, so that state that two threads
    share is caught half-way through a change."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture
def clean_env(monkeypatch, tmp_path_factory):
    """No dbt variables and an empty home directory, so no ~/.dbt/profiles.yml is found.

    Returns the home directory."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("DBT_TARGET_PATH", raising=False)
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    return home


@pytest.fixture
def make_root(tmp_path, clean_env):
    """Make a project folder: make_root(project_yml=..., profiles=True, name="proj").

    project_yml is the text of dbt_project.yml (None: no file); profiles puts profiles.yml
    in the folder."""

    def make(project_yml="name: proj\nprofile: tiny\n", profiles=True, name="proj"):
        root = tmp_path / name
        root.mkdir()
        if project_yml is not None:
            (root / "dbt_project.yml").write_text(project_yml)
        if profiles:
            (root / "profiles.yml").write_text(TINY_PROFILES)
        return root

    return make


@pytest.fixture
def tiny_project(tmp_path, clean_env):
    """A copy of the tiny dbt-duckdb project (two models, one seed) in tmp_path."""
    root = tmp_path / "tiny"
    shutil.copytree(FIXTURES / "tiny", root)
    return root


@pytest.fixture
def write_json():
    """write_json(path, value): indented JSON, creating the folder."""

    def write(path, value):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(value, indent=2))

    return write
