"""Relation placeholders: the single identifier that stands for a dbt relation while SQL is
analysed, and the way back from placeholder names to unique ids."""

import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lineage.parse import relation_placeholder, revert_names


@pytest.mark.parametrize(
    "dialect, relation_name, placeholder",
    [
        ("postgres", '"analytics"."dbt_prod"."Orders"', "analytics_____dbt_prod_____orders"),
        ("redshift", '"dev"."Analytics"."stg_orders"', "dev_____analytics_____stg_orders"),
        ("duckdb", '"shop"."main"."raw_orders"', "shop_____main_____raw_orders"),
        # An analysis has no relation name of its own in the manifest: the fallback is unquoted.
        ("duckdb", "shop.main.revenue_by_month", "shop_____main_____revenue_by_month"),
        ("snowflake", "ANALYTICS.dbt_prod.orders", "ANALYTICS_____DBT_PROD_____ORDERS"),
        ("snowflake", '"ANALYTICS"."DBT_PROD"."Orders"', "ANALYTICS_____DBT_PROD_____ORDERS"),
        ("bigquery", "`my-project`.`sales`.`orders`", "sales_____orders"),
        ("bigquery", "`my-project`.`sales`.`order-lines`", "sales_____orderlines"),
        ("bigquery", "`my-project`.`Sales`.`Orders`", "sales_____orders"),
        ("databricks", "`main`.`sales`.`orders`", "sales_____orders"),
        ("databricks", "`sales`.`orders`", "sales_____orders"),
        ("databricks", "`a`.`b`.`c`.`d`", "b_____c_____d"),
        ("databricks", "`main`.`sales`.`order-lines`", "sales_____orderlines"),
        # A full stop inside a quoted part splits it too.
        ("postgres", '"analytics"."dbt.prod"."orders"', "analytics_____dbt_____prod_____orders"),
        # Quote characters of another warehouse are left alone.
        ("postgres", "`a`.`b`", "`a`_____`b`"),
        ("bigquery", '`p`.`s`."t"', 's_____"t"'),
        ("snowflake", "DB.SCH.ORDER-LINES", "DB_____SCH_____ORDER-LINES"),
        # Unicode case mapping of the whole text.
        ("snowflake", "db.straße.x", "DB_____STRASSE_____X"),
        ("postgres", '"DB"."ÄRGER"."X"', "db_____ärger_____x"),
        # Any other dialect leaves the relation name as it is.
        ("trino", '"Hive"."Sales"."Orders"', '"Hive"."Sales"."Orders"'),
    ],
)
def test_placeholder_rule_per_dialect(dialect, relation_name, placeholder):
    assert relation_placeholder(relation_name, dialect) == placeholder


def test_placeholder_rule_takes_the_dialect_member():
    assert relation_placeholder("ANALYTICS.dbt_prod.orders", DBTDialect.SNOWFLAKE) == (
        "ANALYTICS_____DBT_PROD_____ORDERS"
    )
    assert relation_placeholder("`p`.`s`.`t`", DBTDialect.BIGQUERY) == "s_____t"


def test_bigquery_projects_and_databricks_catalogs_share_a_placeholder():
    assert relation_placeholder("`project-a`.`sales`.`orders`", "bigquery") == relation_placeholder(
        "`project-b`.`sales`.`orders`", "bigquery"
    )
    assert relation_placeholder("`main`.`sales`.`orders`", "databricks") == relation_placeholder(
        "`hive_metastore`.`sales`.`orders`", "databricks"
    )


@pytest.mark.parametrize("dialect", ["bigquery", "databricks"])
def test_single_part_name(dialect):
    # BigQuery always drops the first part; Databricks keeps a name of one or two parts.
    expected = "" if dialect == "bigquery" else "orders"
    assert relation_placeholder("`orders`", dialect) == expected


FIND_REPLACE = {"DB_____SCH_____ORDERS": "DB.SCH.ORDERS", "DB_____SCH_____ITEMS": "DB.SCH.ITEMS"}
LOOKUP = {"DB.SCH.ORDERS": "model.shop.orders"}


@pytest.mark.parametrize(
    "name, reverted",
    [
        ("DB_____SCH_____ORDERS.AMOUNT", "model.shop.orders.amount"),
        ("stg_totals.AMOUNT", "stg_totals.amount"),
        # A known placeholder whose relation is missing from the lookup stays.
        ("DB_____SCH_____ITEMS.AMOUNT", "DB_____SCH_____ITEMS.amount"),
        # Without a full stop the replaced first part is also the last part.
        ("DB_____SCH_____ORDERS", "model.shop.orders"),
        ("TOTALS", "totals"),
        # Parts between the first and the last keep their case.
        ("DB_____SCH_____ORDERS.Payload.AMOUNT", "model.shop.orders.Payload.amount"),
        ("x.Payload.AMOUNT", "x.Payload.amount"),
        # Only the first part is looked up.
        ("x.DB_____SCH_____ORDERS", "x.db_____sch_____orders"),
    ],
)
def test_revert_names(name, reverted):
    assert revert_names([name], FIND_REPLACE, LOOKUP) == [reverted]


def test_revert_names_keeps_order_and_inputs():
    names = ["DB_____SCH_____ORDERS.AMOUNT", "stg_totals.AMOUNT", "DB_____SCH_____ORDERS.ID"]
    find_replace, lookup = dict(FIND_REPLACE), dict(LOOKUP)
    result = revert_names(names, find_replace, lookup)
    assert result == ["model.shop.orders.amount", "stg_totals.amount", "model.shop.orders.id"]
    assert names == [
        "DB_____SCH_____ORDERS.AMOUNT",
        "stg_totals.AMOUNT",
        "DB_____SCH_____ORDERS.ID",
    ]
    assert (find_replace, lookup) == (FIND_REPLACE, LOOKUP)


def test_revert_names_without_lowering():
    assert revert_names(
        ("DB_____SCH_____ORDERS.AMOUNT", "stg_totals.Amount"), FIND_REPLACE, LOOKUP, lower=False
    ) == ["model.shop.orders.AMOUNT", "stg_totals.Amount"]


def test_revert_names_of_a_graph_node_view():
    import networkx as nx

    graph = nx.DiGraph([("DB_____SCH_____ORDERS.ID", "stg.ID")])
    assert revert_names(graph.nodes, FIND_REPLACE, LOOKUP) == ["model.shop.orders.id", "stg.id"]


def test_revert_names_of_nothing():
    assert revert_names([], FIND_REPLACE, LOOKUP) == []
