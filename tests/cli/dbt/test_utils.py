"""Dropping a warehouse schema through a temporary dbt macro: names that are refused, dbt's own
relation quoting (a schema dbt created with upper-case letters is the one dropped), dry runs, and
when a drop counts as done."""

import duckdb
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.dbt.utils import delete_schema
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import (
    StandInProject,
    leftovers,
    pg_env_of,
    pg_project_files,
    pg_query,
    pg_schemas,
    run_dbt,
)
from tests.dbt_runs import starts_dbt


@pytest.mark.parametrize(
    "name",
    [
        "",
        "pr-42",
        "pr 42",
        "x;drop",
        "a.b",
        "it's",
        'q"q',
        "sch\u00e9ma",
        "tab\t",
        "x')%}",
        "{{ x }}",
    ],
)
def test_names_other_than_letters_digits_underscores_are_refused_before_any_sql(tmp_path, name):
    project = StandInProject(tmp_path / "p", "postgres")
    with pytest.raises(ValueError):
        delete_schema(project, name)
    assert project.runs == []
    assert leftovers(tmp_path / "p") == []


@pytest.mark.parametrize(
    "dry_run, last_statement",
    [
        (False, "{% do adapter.drop_schema(relation) %}"),
        (True, "{% do log(delete_stmt, info=true) %}"),
    ],
)
def test_statement_goes_through_dbt_relation_quoting(tmp_path, dry_run, last_statement):
    project = StandInProject(tmp_path / "p", "postgres", output="done")

    assert delete_schema(project, "PR_42", dry_run=dry_run) == ("done", "", True)

    [run] = project.runs
    assert run.command[1].startswith("delete_schema_")
    assert run.file == run.command[1] + ".kestrovan.sql"
    assert run.text == (
        "{% macro " + run.command[1] + "() %}\n"
        "{% set relation = api.Relation.create(database=target.database, schema='PR_42') %}\n"
        "{% set delete_stmt %}\n"
        "DROP SCHEMA IF EXISTS {{ relation.without_identifier() }} CASCADE;\n"
        "{% endset %}\n"
        f"{last_statement}\n"
        "\n"
        "{% endmacro %}"
    )
    assert leftovers(tmp_path / "p") == []


@pytest.mark.parametrize(
    "output, dbt_success, success",
    [
        ("all fine", True, True),
        ("", True, True),
        ("Encountered an error while running operation: Database Error\n  denied", True, False),
        ("Runtime Error\n  x", True, False),
        # dbt's own verdict counts even without a marker in its output.
        ("something went wrong", False, False),
    ],
)
def test_success_needs_dbt_verdict_and_no_failure_marker(tmp_path, output, dbt_success, success):
    project = StandInProject(tmp_path / "p", "snowflake", output=output, success=dbt_success)
    assert delete_schema(project, "ci_1") == (output, "", success)


def test_duckdb_schema_is_dropped(shop):
    with duckdb.connect(str(shop / "shop.duckdb")) as conn:
        conn.execute("create schema ci_7; create table ci_7.t as select 1 as x")
    project = DBTProject(
        dbt_root_path=str(shop), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )

    def schemas():
        with duckdb.connect(str(shop / "shop.duckdb")) as conn:
            return {
                row[0]
                for row in conn.execute(
                    "select schema_name from information_schema.schemata"
                ).fetchall()
            }

    output, middle, success = delete_schema(project, "ci_7", dry_run=True)
    assert (middle, success) == ("", True)
    assert 'DROP SCHEMA IF EXISTS "shop"."ci_7" CASCADE;' in output
    assert "ci_7" in schemas()

    assert delete_schema(project, "ci_7")[1:] == ("", True)
    assert "ci_7" not in schemas()
    # Gone already: no error.
    assert delete_schema(project, "ci_7")[1:] == ("", True)

    output, middle, success = delete_schema(project, "main")
    assert (middle, success) == ("", False)
    assert "main" in output and "Error" in output
    assert "main" in schemas()
    assert leftovers(shop) == []


@pytest.fixture
@starts_dbt
def pg_pr_schema(postgres_db, tmp_path, monkeypatch, clean_env):
    """pg_tiny run by dbt into the profile schema PR_42 (which dbt quotes, keeping the case),
    beside an unrelated schema pr_42. Returns (project root, connection facts)."""
    env = pg_env_of(postgres_db)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    root = pg_project_files(tmp_path)
    profiles = root / "profiles.yml"
    text = profiles.read_text()
    assert "schema: analytics" in text
    profiles.write_text(text.replace("schema: analytics", "schema: PR_42", 1))
    run_dbt(root, "run", "-s", "numbers", env=env)
    pg_query(postgres_db, "create schema pr_42; create table pr_42.keep as select 1 as x")
    return root, postgres_db


def test_postgres_schema_created_by_dbt_is_dropped(pg_pr_schema):
    root, facts = pg_pr_schema
    project = DBTProject(
        dbt_root_path=str(root), dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8
    )
    assert {"PR_42", "pr_42"} <= pg_schemas(facts)

    output, middle, success = delete_schema(project, "PR_42", dry_run=True)
    assert (middle, success) == ("", True)
    assert f'DROP SCHEMA IF EXISTS "{facts["dbname"]}"."PR_42" CASCADE;' in output
    assert {"PR_42", "pr_42"} <= pg_schemas(facts)

    output, middle, success = delete_schema(project, "PR_42")
    assert (middle, success) == ("", True), output
    schemas = pg_schemas(facts)
    assert "PR_42" not in schemas and "pr_42" in schemas

    assert delete_schema(project, "PR_42")[1:] == ("", True)

    output, middle, success = delete_schema(project, "pg_catalog")
    assert (middle, success) == ("", False)
    assert "pg_catalog" in output
    assert "pg_catalog" in pg_schemas(facts)
    assert leftovers(root) == []
