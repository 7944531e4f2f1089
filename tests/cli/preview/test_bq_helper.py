"""BigQuery column listings and dry runs through the client that dbt's BigQuery connection holds,
also as the describe and validate drivers use them, and the shortening of the client library's
error texts."""

from types import SimpleNamespace

import pytest
from google.api_core.exceptions import BadRequest

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.preview._bq_helper import bq_describe, bq_dry_run, bq_error_parse
from kestrovan.cli.preview.describe import describe
from kestrovan.cli.preview.validate import get_validation_parallel
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import StandInBigQuery, artifact_project, hand_in_client

PREFIX = (
    "400 POST https://bigquery.googleapis.com/bigquery/v2/projects/p/queries?prettyPrint=false: "
)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("plain message", "plain message"),
        ("", ""),
        (
            PREFIX + "Unrecognized name: nope at [1:8]\n\nLocation: EU\nJob ID: 123",
            "Unrecognized name: nope at [1:8]",
        ),
        ("a prettyPrint=false: b prettyPrint=false: c", "c"),
        # Only the first paragraph is looked at.
        ("first part\n\nlater prettyPrint=false: hidden", "first part"),
        # Nothing is trimmed.
        ("prettyPrint=false:   spaced  \n\nx", "  spaced  "),
    ],
)
def test_bq_error_parse(text, expected):
    assert bq_error_parse(Exception(text)) == expected


def project_with(client):
    project = SimpleNamespace()
    opened = hand_in_client(project, client)
    return project, opened


@pytest.mark.parametrize(
    "bytes_processed, cost",
    [(10, 5e-11), (10**12, 5.0), (0, 0.0), (123456789, 123456789 * 5 * 1e-12)],
)
def test_dry_run_reports_bytes_and_cost(bytes_processed, cost):
    client = StandInBigQuery(bytes_processed=bytes_processed)
    project, opened = project_with(client)

    result = bq_dry_run(project, "select 1")

    assert result == (None, bytes_processed, cost)
    assert repr(result[2]) == repr(cost)
    assert opened == [True]
    [(sql, config)] = client.queries
    assert sql == "select 1"
    assert (config.dry_run, config.use_query_cache) == (True, False)


@pytest.mark.parametrize("query", [None, ""])
def test_dry_run_without_sql_opens_a_connection_and_runs_nothing(query):
    client = StandInBigQuery()
    project, opened = project_with(client)

    assert bq_dry_run(project, query) == ("No compiled sql found.", None, None)
    assert opened == [True] and client.queries == []


def test_dry_run_rejected_by_bigquery_gives_the_shortened_message():
    error = BadRequest("Syntax error: Unexpected keyword FROM at [1:8]")
    project, _ = project_with(StandInBigQuery(error=error))

    message, bytes_processed, cost = bq_dry_run(project, "select from")

    assert message == bq_error_parse(error)
    assert "Syntax error: Unexpected keyword FROM at [1:8]" in message
    assert (bytes_processed, cost) == (None, None)


def test_dry_run_connection_failure_reaches_the_caller():
    project = SimpleNamespace()

    def broken():
        raise RuntimeError("no credentials")

    project.get_dbt_connection = broken
    with pytest.raises(RuntimeError, match="no credentials"):
        bq_dry_run(project, "select 1")


def test_describe_lists_the_schema_in_order():
    client = StandInBigQuery(
        tables={
            "proj.ds.orders": [("id", "INTEGER"), ("amount", "NUMERIC"), ("items", "RECORD")],
            "proj.ds.empty": [],
        }
    )
    project, opened = project_with(client)

    assert bq_describe(project, "`proj`.`ds`.`orders`") == (
        "",
        [
            {"name": "id", "type": "INTEGER"},
            {"name": "amount", "type": "NUMERIC"},
            {"name": "items", "type": "RECORD"},
        ],
    )
    assert bq_describe(project, "`proj`.`ds`.`empty`") == ("", [])
    assert client.table_paths == ["proj.ds.orders", "proj.ds.empty"]
    assert len(opened) == 2


def test_describe_of_a_missing_table_gives_the_shortened_message():
    project, _ = project_with(StandInBigQuery())
    assert bq_describe(project, "`proj`.`ds`.`gone`") == ("Not found: Table proj.ds.gone", None)


def test_describe_connection_failure_is_a_message():
    project = SimpleNamespace()

    def broken():
        raise RuntimeError("403 GET https://x?prettyPrint=false: Access Denied\n\nmore")

    project.get_dbt_connection = broken
    assert bq_describe(project, "`p`.`d`.`t`") == ("Access Denied", None)


def test_interrupts_pass_through():
    project, _ = project_with(StandInBigQuery(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        bq_dry_run(project, "select 1")


@pytest.fixture
def bq_project(tmp_path, clean_env):
    root = artifact_project(
        tmp_path,
        "bigquery",
        {
            "orders": ("`proj`.`sales`.`orders`", "select 1 as id"),
            "empty": ("`proj`.`sales`.`empty`", "select 1 as id"),
            "gone": ("`proj`.`sales`.`gone`", "select 1 as id"),
        },
    )
    return DBTProject(dbt_root_path=str(root), dialect=DBTDialect.BIGQUERY, version=DBTVersion.v1_8)


def test_bigquery_columns_come_from_table_metadata(bq_project):
    client = StandInBigQuery(
        tables={
            "proj.sales.orders": [("id", "INTEGER"), ("amount", "NUMERIC"), ("at", "TIMESTAMP")],
            "proj.sales.empty": [],
        }
    )
    opened = hand_in_client(bq_project, client)

    ids = ["model.wh.orders", "model.wh.empty", "model.wh.gone"]
    orders, empty, gone = (describe(bq_project, node_id).to_dict() for node_id in ids)

    assert client.table_paths == ["proj.sales.orders", "proj.sales.empty", "proj.sales.gone"]
    assert len(opened) == 3
    assert orders == {
        "errors": [],
        "column_dict": [
            {"name": "id", "type": "INTEGER"},
            {"name": "amount", "type": "NUMERIC"},
            {"name": "at", "type": "TIMESTAMP"},
        ],
    }
    assert empty["column_dict"] is None
    assert [(e["type"], e["msg"]) for e in empty["errors"]] == [
        ("DatabaseError", "No columns found for model.wh.empty in database.")
    ]
    assert gone["column_dict"] is None
    assert [(e["type"], e["msg"]) for e in gone["errors"]] == [
        ("FileNotFoundError", "Not found: Table proj.sales.gone")
    ]


def test_bigquery_dry_run(tmp_path, clean_env):
    root = artifact_project(
        tmp_path,
        "bigquery",
        {"orders": ("`proj`.`sales`.`orders`", "select id\nfrom `proj`.`sales`.`raw`")},
    )
    project = DBTProject(
        dbt_root_path=str(root), dialect=DBTDialect.BIGQUERY, version=DBTVersion.v1_8
    )
    client = StandInBigQuery(bytes_processed=10)
    hand_in_client(project, client)

    answer = get_validation_parallel(project, ["model.wh.orders"])

    assert answer == {
        "success": True,
        "stdout": [{"errors": [], "bytes_processed": 10, "cost": 5e-11}],
        "stderr": "",
    }
    [(sql, config)] = client.queries
    assert sql == "select id\nfrom `proj`.`sales`.`raw`"
    assert (config.dry_run, config.use_query_cache) == (True, False)
