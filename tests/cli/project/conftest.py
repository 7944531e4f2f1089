"""Fixtures of the project-record tests: records on small project folders, with or without a
warehouse behind their profile, with dbt's runners replaced by recorders or stand-ins, and a copy
of the tiny project."""

import shutil
import sys

import dbt.adapters.factory
import dbt.cli.main
import pytest

from kestrovan.cli.project import DBTProject
from tests.cli.project.records import FakeRunner
from tests.helpers import FIXTURES, copy_project


@pytest.fixture
def project(make_root):
    return DBTProject(dbt_root_path=str(make_root()), dialect="duckdb", version="1.8")


@pytest.fixture
def project_with(tmp_path):
    """project_with(profiles_text, dialect): a project "shop" whose root holds that profiles.yml.

    Nothing is run: dbt and the warehouse are never reached."""

    def make(profiles_text, dialect="postgres", version="1.8"):
        root = tmp_path / "shop"
        root.mkdir()
        (root / "dbt_project.yml").write_text("name: shop\nprofile: shop\n")
        (root / "profiles.yml").write_text(profiles_text)
        return DBTProject(dbt_root_path=str(root), dialect=dialect, version=version)

    return make


@pytest.fixture
def pg_env(postgres_db, monkeypatch):
    """The test database's connection facts in the variables the pg_tiny profile renders."""
    for key, value in postgres_db.items():
        monkeypatch.setenv(f"KESTROVAN_PG_{key.upper()}", str(value))
    return postgres_db


@pytest.fixture
def pg_root(tmp_path, pg_env):
    root = tmp_path / "pg_tiny"
    shutil.copytree(FIXTURES / "pg_tiny", root)
    return root


@pytest.fixture
def drop_adapters():
    """Close the connections a test opened through dbt's adapter registry."""
    yield
    dbt.adapters.factory.reset_adapters()


@pytest.fixture
def project_at(make_root, monkeypatch, tmp_path):
    """project_at(version, deferral=True): a project whose deferral state is STATE."""
    root = make_root()
    monkeypatch.chdir(tmp_path)

    def make(version="1.8", deferral=True, dialect="duckdb", **kwargs):
        if deferral:
            kwargs["deferral_target_path"] = "state"
        return DBTProject(dbt_root_path=str(root), dialect=dialect, version=version, **kwargs)

    return make


@pytest.fixture
def stand_in_runners(monkeypatch):
    """Replace both runners of a project by recorders; returns (install, calls)."""
    calls = []

    def install(project, runner_result=("out", "", True, "result"), cli_result=("out", "", True)):
        def runner(command, use_manifest_obj=False):
            calls.append(
                ("runner", list(command), use_manifest_obj, getattr(sys.stdout, "name", None))
            )
            return runner_result

        def cli(command):
            calls.append(("cli", list(command), None, getattr(sys.stdout, "name", None)))
            return cli_result

        monkeypatch.setattr(project, "dbt_runner", runner, raising=False)
        monkeypatch.setattr(project, "dbt_cli", cli, raising=False)

    return install, calls


@pytest.fixture
def fake_runner(monkeypatch):
    FakeRunner.seen = []
    FakeRunner.raise_error = None
    monkeypatch.setattr(dbt.cli.main, "dbtRunner", FakeRunner)
    return FakeRunner


@pytest.fixture
def tiny(tmp_path, clean_env):
    return copy_project(FIXTURES / "tiny", tmp_path)
