"""The warehouse connection of a project, opened through dbt's adapter, and the database name of
its profile."""

import contextvars
import json
import os
import string
import sys

import pytest
from dbt_common.events.event_manager_client import get_event_manager

from kestrovan.cli.project import DBTProject

pytestmark = pytest.mark.usefixtures("clean_env")

LETTERS = set(string.ascii_letters)


@pytest.fixture
def duckdb_connection_project(tiny_project, monkeypatch):
    # The DuckDB file of the profile is relative to the working directory.
    monkeypatch.chdir(tiny_project)
    project = DBTProject(dbt_root_path=str(tiny_project), dialect="duckdb", version="1.8")
    return project, "select 1, current_database()", (1, "tiny")


@pytest.fixture
def pg_connection_project(pg_root):
    project = DBTProject(dbt_root_path=str(pg_root), dialect="postgres", version="1.8")
    expected = (1, os.environ["KESTROVAN_PG_DBNAME"], os.environ["KESTROVAN_PG_USER"])
    return project, "select 1, current_database(), current_user", expected


@pytest.mark.usefixtures("drop_adapters")
@pytest.mark.parametrize("which", ["duckdb_connection_project", "pg_connection_project"])
def test_get_dbt_connection_opens_a_new_named_connection_each_call(which, request):
    project, sql, expected = request.getfixturevalue(which)
    loggers = get_event_manager().loggers

    project.get_dbt_connection()
    first = project.connection
    project.get_dbt_connection()
    second = project.connection

    for connection in (first, second):
        assert len(connection.name) == 100 and set(connection.name) <= LETTERS
    assert first.name != second.name
    assert second is not first
    # dbt's event loggers were silenced only while the adapter registered.
    assert get_event_manager().loggers is loggers

    cursor = project.connection.handle.cursor()
    cursor.execute(sql)
    assert tuple(cursor.fetchone()) == expected


@pytest.mark.usefixtures("drop_adapters")
@pytest.mark.parametrize("earlier_run", [False, True], ids=["before-any-run", "after-a-run"])
@pytest.mark.dbt
def test_get_dbt_connection_renders_the_profile_from_the_current_environment(
    tiny_project, monkeypatch, earlier_run
):
    monkeypatch.chdir(tiny_project)
    profiles = tiny_project / "profiles.yml"
    profiles.write_text(
        profiles.read_text().replace("path: tiny.duckdb", "path: \"{{ env_var('TINY_DB') }}\"")
    )
    project = DBTProject(dbt_root_path=str(tiny_project), dialect="duckdb", version="1.8")
    if earlier_run:
        # An in-process dbt run leaves its environment behind in dbt's invocation context.
        monkeypatch.setenv("TINY_DB", "first.duckdb")
        out, err, success = project.run_dbt_command(["parse"])
        assert success, out + err
        connect = project.get_dbt_connection
    else:
        # A context in which dbt has never run, as in a fresh process.
        def connect():
            contextvars.Context().run(project.get_dbt_connection)

    monkeypatch.setenv("TINY_DB", "second.duckdb")

    connect()
    cursor = project.connection.handle.cursor()
    cursor.execute("select current_database()")
    assert cursor.fetchone() == ("second",)


@pytest.mark.usefixtures("drop_adapters")
def test_get_dbt_connection_leaves_no_program_command_line_in_dbts_flags(
    duckdb_connection_project, monkeypatch
):
    # dbt's flags record the command line, and templates read them (`invocation_args_dict`).
    import dbt.flags

    project, _, _ = duckdb_connection_project
    program_argv = ["kestrovan", "ci", "--github-token", "ghp_visible", "--token", "t0k"]
    monkeypatch.setattr(sys, "argv", program_argv)
    project.get_dbt_connection()
    assert dbt.flags.get_flags().INVOCATION_COMMAND == "dbt run"
    assert "ghp_visible" not in json.dumps(dbt.flags.get_flag_dict(), default=str)
    assert sys.argv is program_argv


def _break_adapter(project):
    path = os.path.join(project.dbt_root_path, "profiles.yml")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("type: duckdb", "type: snowflake"))


def _remove_profiles(project):
    os.remove(os.path.join(project.dbt_root_path, "profiles.yml"))


@pytest.mark.usefixtures("drop_adapters")
@pytest.mark.parametrize("connected_before", [False, True], ids=["no-earlier", "earlier"])
@pytest.mark.parametrize(
    "spoil, error_type, message",
    [
        (_break_adapter, Exception, "Could not find adapter type snowflake"),
        (_remove_profiles, Exception, "Could not find profiles.yml file"),
    ],
    ids=["adapter-not-installed", "no-profiles"],
)
def test_get_dbt_connection_failure_keeps_the_earlier_connection(
    duckdb_connection_project, connected_before, spoil, error_type, message
):
    project, _, _ = duckdb_connection_project
    if connected_before:
        project.get_dbt_connection()
        before = project.connection
    spoil(project)

    with pytest.raises(error_type, match=message):
        project.get_dbt_connection()

    if connected_before:
        assert project.connection is before
    else:
        assert not hasattr(project, "connection")


DB_PROFILES = {
    "database": """\
shop:
  target: dev
  outputs:
    dev:
      type: postgres
      database: warehouse
      schema: analytics
""",
    "bigquery-project": """\
shop:
  target: dev
  outputs:
    dev:
      type: bigquery
      method: oauth
      project: acme-analytics
      dataset: marts
""",
    "project-and-database": """\
shop:
  target: dev
  outputs:
    dev:
      type: bigquery
      database: not-this-one
      project: acme-analytics
""",
    "default-target": """\
shop:
  target: prod
  outputs:
    dev:
      type: postgres
      database: dev_db
    prod:
      type: postgres
      database: prod_db
""",
    "unrendered": """\
shop:
  target: dev
  outputs:
    dev:
      type: postgres
      database: "{{ env_var('SHOP_DB') }}"
""",
}
NO_DB_PROFILE = """\
shop:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: shop.duckdb
"""


@pytest.mark.parametrize(
    "case, expected",
    [
        ("database", "warehouse"),
        ("bigquery-project", "acme-analytics"),
        ("project-and-database", "acme-analytics"),
        ("default-target", "prod_db"),
        ("unrendered", "{{ env_var('SHOP_DB') }}"),
    ],
)
def test_get_db_reads_the_default_target(project_with, case, expected):
    project = project_with(DB_PROFILES[case])
    assert project.get_db() is None
    assert project.db == expected


def test_get_db_without_a_database_name_raises_and_sets_nothing(project_with):
    project = project_with(NO_DB_PROFILE, dialect="duckdb")
    with pytest.raises(Exception, match="^No database name found in profile target$") as info:
        project.get_db()
    assert type(info.value) is Exception
    assert not hasattr(project, "db")


def test_get_db_is_kept_until_force_read(project_with):
    project = project_with(DB_PROFILES["database"])
    profiles = os.path.join(project.dbt_root_path, "profiles.yml")
    project.get_db()

    with open(profiles, "w") as f:
        f.write(DB_PROFILES["database"].replace("warehouse", "renamed"))
    project.get_db()
    assert project.db == "warehouse"
    project.get_db(force_read=True)
    assert project.db == "renamed"

    # A forced read that fails leaves the value it had.
    with open(profiles, "w") as f:
        f.write(NO_DB_PROFILE)
    with pytest.raises(Exception, match="No database name found in profile target"):
        project.get_db(force_read=True)
    assert project.db == "renamed"
