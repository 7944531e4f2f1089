"""Fixtures of the project-record tests: records on small project folders, with or without a
warehouse behind their profile."""

import shutil

import dbt.adapters.factory
import pytest

from kestrovan.cli.project import DBTProject
from tests.helpers import FIXTURES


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
