"""Shapes that the SQL library's qualification reads wrongly or cannot walk, put right together:
PIVOT and star modifiers give each column of the built table its parents; a PIVOT that cannot be
followed and the star over it give their records in turn; SQL that is no query gives a record."""

import json
from pathlib import Path

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse.shape_projects import (
    AS_IS,
    SF,
    SF_MODEL,
    SF_STG,
    TRANSFORM,
    grouped,
    into,
    passed,
    pivoted,
    read_by_every_column,
    snowflake_lineage,
)
from tests.cli.lineage.parse_projects import copy_fixture, links_into, links_of, open_project
from tests.cli.lineage.projects import pivot_star

SEED = "seed.lineage_pivot_star.raw_payments."
# The columns of stg_payments that its PIVOTs neither aggregate nor pivot on.
KEPT = ("id", "customer_id", "ts", "payload_json")


def catalog_columns(root, model):
    catalog = json.loads((Path(root) / "target/catalog.json").read_text())
    return {name.lower() for name in catalog["nodes"][pivot_star.P + model]["columns"]}


@pytest.mark.parametrize(
    "model, expected",
    [
        # A PIVOT groups by every column it neither aggregates nor pivots on.
        pytest.param(
            "pivot_standard",
            grouped(
                passed(pivot_star.STG, *KEPT)
                | pivoted(["paid", "open"], [pivot_star.STG + "amount", pivot_star.STG + "status"]),
                pivot_star.STG,
                *KEPT,
            ),
            id="pivot",
        ),
        pytest.param(
            "pivot_aliased",
            grouped(
                passed(pivot_star.STG, "customer_id")
                | pivoted(["paid_total"], [pivot_star.STG + "amount", pivot_star.STG + "status"])
                | pivoted(["open_top"], [pivot_star.STG + "id", pivot_star.STG + "status"]),
                pivot_star.STG,
                "customer_id",
            ),
            id="pivot-of-a-subquery-with-two-aggregates",
        ),
        pytest.param(
            "pivot_statement",
            grouped(
                passed(pivot_star.STG, "customer_id")
                | pivoted(["paid", "open"], [pivot_star.STG + "amount", pivot_star.STG + "status"]),
                pivot_star.STG,
                "customer_id",
            ),
            id="duckdb-pivot-statement",
        ),
        # Also by the columns that the query around it does not keep; the WHERE clause reads a
        # column of those groups.
        pytest.param(
            "pivot_in_cte",
            grouped(
                read_by_every_column(
                    passed(pivot_star.STG, "customer_id")
                    | pivoted(
                        ["paid", "open_doubled"],
                        [pivot_star.STG + "amount", pivot_star.STG + "status"],
                    ),
                    "filter",
                    pivot_star.STG,
                    *KEPT,
                ),
                pivot_star.STG,
                *KEPT,
            ),
            id="pivot-in-a-cte-filtered-by-a-kept-column",
        ),
        pytest.param(
            "star_modifiers",
            passed(pivot_star.STG, "id", "customer_id", "status")
            | {(pivot_star.STG + "amount", "amount"): TRANSFORM},
            id="exclude-and-replace",
        ),
        pytest.param(
            "star_replace_column",
            passed(pivot_star.STG, "customer_id", "amount", "status")
            | {(pivot_star.STG + "customer_id", "id"): AS_IS},
            id="replace-by-another-column",
        ),
        pytest.param(
            "star_over_seed",
            passed(SEED, "id", "customer_id", "amount", "status", "ts"),
            id="exclude",
        ),
    ],
)
def test_each_column_of_the_built_table_gets_its_parents(
    pivot_star_root, pivot_star_whole, model, expected
):
    col, _, errors, _ = pivot_star_whole
    assert into(col, model) == expected
    # The names are those the warehouse gave the columns: no column the model does not have.
    assert {column for _, column in expected} == catalog_columns(pivot_star_root, model)
    assert pivot_star.records_of(errors, pivot_star.P + model) == []


@pytest.mark.parametrize(
    "model, records",
    [
        pytest.param(
            "pivot_dynamic",
            [
                "PIVOT cannot be followed in cte: 'p': without an IN list its columns are not "
                "known.",
                "Star '*' could not be expanded in main clause: the columns of 'p' are not known.",
            ],
            id="pivot-without-in-list",
        ),
    ],
)
def test_a_shape_that_cannot_be_followed_gives_a_record(pivot_star_whole, model, records):
    col, _, errors, _ = pivot_star_whole
    assert into(col, model) == {}
    assert pivot_star.records_of(errors, pivot_star.P + model) == [
        ("OptimizeError", msg) for msg in records
    ]


@pytest.mark.parametrize(
    "sql, expected",
    [
        pytest.param(
            "select * exclude (status) rename (amount as total) from ANALYTICS.DBT_PROD.STG_ORDERS",
            passed(SF_STG, "order_id", "customer_id", "source_system")
            | {(SF_STG + "amount", "total"): AS_IS},
            id="rename",
        ),
        pytest.param(
            "select * exclude (status) replace (amount * 2 as amount, customer_id as "
            "order_id) from ANALYTICS.DBT_PROD.STG_ORDERS",
            passed(SF_STG, "customer_id", "source_system")
            | {
                (SF_STG + "amount", "amount"): TRANSFORM,
                (SF_STG + "customer_id", "order_id"): AS_IS,
            },
            id="replace",
        ),
        # Each star's list is read as the keyword before it says, in the order they are written.
        pytest.param(
            "select o.* exclude (customer_id, status, source_system) replace "
            "(o.customer_id as order_id), p.* exclude (order_id, status, source_system) "
            "rename (amount as total) from ANALYTICS.DBT_PROD.STG_ORDERS as o, "
            "ANALYTICS.DBT_PROD.STG_ORDERS as p",
            passed(SF_STG, "amount", "customer_id")
            | {(SF_STG + "customer_id", "order_id"): AS_IS, (SF_STG + "amount", "total"): AS_IS},
            id="replace-then-rename",
        ),
        pytest.param(
            "select * from ANALYTICS.DBT_PROD.STG_ORDERS "
            "pivot (sum(amount) for status in ('completed', 'open')) as p",
            grouped(
                passed(SF_STG, "order_id", "customer_id", "source_system")
                | pivoted(["'completed'", "'open'"], [SF_STG + "amount", SF_STG + "status"]),
                SF_STG,
                "order_id",
                "customer_id",
                "source_system",
            ),
            id="pivot",
        ),
    ],
)
def test_snowflake_star_modifiers_and_pivot(tmp_path, sql, expected):
    links, _, errors = snowflake_lineage(tmp_path, sql)
    assert links == expected
    assert errors == []


@pytest.mark.parametrize(
    "dialect, model, compiled, relation",
    [
        ("snowflake", SF + "customer_totals", SF_MODEL, "ANALYTICS.DBT_PROD.STG_ORDERS"),
        (
            "postgres",
            "model.shop_pg.customer_orders",
            "target/compiled/shop_pg/models/marts/customer_orders.sql",
            '"shop"."analytics"."stg_orders"',
        ),
    ],
)
def test_a_bare_relation_name_is_no_query(tmp_path, dialect, model, compiled, relation):
    root = copy_fixture(tmp_path, dialect)
    (root / compiled).write_text(relation + "\n")
    col, _, errors, _ = get_lineage(open_project(root, dialect), [model], 0, 0)
    assert links_into(links_of(col), model + ".") == {}
    # The record shows the SQL as the analysis read it: lower case but for Snowflake.
    shown = relation if dialect == "snowflake" else relation.lower()
    assert [(e.node_id, e.type.value, e.msg, e.context["sql"]) for e in errors] == [
        (model, "ParseError", "The model's SQL is not a query", shown)
    ]
