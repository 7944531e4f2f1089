"""Helpers on the SQL library's trees: identifiers unquoted, comments removed, a transform applied
in place, the part of the schema that a tree reads, and the set operations whose branches have
different widths, recorded wherever they stand."""

import shutil
from pathlib import Path

import pytest
import sqlglot
from sqlglot import exp

from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.lineage.parse import (
    adj_sqlglot_transform,
    filter_schema,
    remove_comments,
    unquote_identifier,
    unquote_table_identifier,
)
from tests.cli.lineage.parse_projects import links_into, links_of, open_built, records_for
from tests.cli.lineage.projects import recursive_widths, star_names


def identifiers(tree):
    return list(tree.find_all(exp.Identifier))


def has_comments(tree):
    return any(node.comments for node in tree.find_all(exp.Expression))


def test_unquote_identifier():
    tree = sqlglot.parse_one('select "Amount" /* money */ from "Shop"."Orders"', dialect="postgres")
    quoted = next(i for i in identifiers(tree) if i.name == "Amount")
    quoted.comments = ["money"]
    plain = unquote_identifier(quoted)
    assert plain is not quoted
    assert (plain.this, plain.quoted, plain.comments) == ("Amount", False, None)
    # Anything else comes back as it was.
    assert unquote_identifier(tree) is tree
    assert unquote_identifier(tree.expressions[0]) is tree.expressions[0]


def test_unquote_table_identifier_touches_only_table_parts():
    tree = sqlglot.parse_one(
        'select "o"."Amount" as "Total" from "Shop"."Orders" as "o"', dialect="postgres"
    )
    adj_sqlglot_transform(tree, unquote_table_identifier)
    assert tree.sql("postgres") == 'SELECT "o"."Amount" AS "Total" FROM Shop.Orders AS "o"'
    column_part = next(i for i in identifiers(tree) if i.name == "Amount")
    assert unquote_table_identifier(column_part) is column_part
    table = tree.find(exp.Table)
    assert unquote_table_identifier(table) is table


def test_remove_comments_and_transform_in_place():
    tree = sqlglot.parse_one("/* head */ select a /* a */, b -- b\nfrom t /* t */")
    root = tree
    assert remove_comments(tree) is tree and tree.comments is None
    assert adj_sqlglot_transform(tree, remove_comments) is None
    assert tree is root
    assert not has_comments(tree)
    assert tree.sql() == "SELECT a, b FROM t"


def test_transform_of_no_tree_does_nothing():
    assert adj_sqlglot_transform(None, remove_comments) is None


def test_filter_schema():
    schema = {
        "shop_____stg_orders": {"id": "int"},
        "shop_____customers": {"id": "int", "name": "text"},
        "shop_____unused": {"x": "int"},
        "orders": {"id": "int"},
    }
    tree = sqlglot.parse_one(
        "with orders as (select id from shop_____stg_orders) "
        "select * from orders join shop_____customers as c on true "
        "join shop_____customers on true join shop_____missing on true"
    )
    kept = filter_schema(tree, schema)
    # Schema order, the schema's own column mappings, never a name without the separator.
    assert list(kept) == ["shop_____stg_orders", "shop_____customers"]
    assert kept["shop_____customers"] is schema["shop_____customers"]
    assert kept is not schema and len(schema) == 4
    assert filter_schema(sqlglot.parse_one("select 1"), schema) == {}


UNMATCHED = "Cannot match the columns of a set operation's branches by position: "
# The wider branch's columns, passed through; the narrower branch gives no edges.
WIDER = {"customer_id": {"M.customer_id": "as_is"}, "name": {"M.name": "as_is"}}


MEMBERS = '"lineage_recursive_widths"."main"."stg_members"'
ORDERS = '"lineage_recursive_widths"."main"."stg_orders"'


@pytest.mark.parametrize(
    "sql, widths, expected",
    [
        pytest.param(
            f"select customer_id, name from {MEMBERS}\nunion all select order_id from {ORDERS}",
            "2 and 1",
            WIDER,
            id="main-query",
        ),
        pytest.param(
            # The query around the CTE reads two of its three columns.
            f"with u as (select customer_id, name, referrer_customer_id from {MEMBERS}\n"
            f"  union all select order_id, status from {ORDERS})\n"
            "select customer_id, name from u",
            "3 and 2",
            WIDER,
            id="cte",
        ),
        pytest.param(
            f"select d.customer_id, d.name from (select customer_id, name from {MEMBERS}\n"
            f"  union all select order_id from {ORDERS}) as d",
            "2 and 1",
            WIDER,
            id="derived-table",
        ),
        pytest.param(
            f"select customer_id, (select name from {MEMBERS}\n"
            f"  union all select status, amount from {ORDERS} limit 1) as name from {MEMBERS}",
            "1 and 2",
            {
                "customer_id": {"M.customer_id": "as_is"},
                "name": {"M.name": "transform", "O.status": "transform", "O.amount": "transform"},
            },
            id="select-item-subquery",
        ),
        pytest.param(
            f"select customer_id, name from {MEMBERS} where customer_id in (\n"
            f"  select customer_id from {MEMBERS}\n"
            f"  union all select order_id, customer_id from {ORDERS})",
            "1 and 2",
            {
                "customer_id": {
                    "M.customer_id": "as_is filter",
                    "O.order_id": "filter",
                    "O.customer_id": "filter",
                },
                "name": {
                    "M.name": "as_is",
                    "M.customer_id": "filter",
                    "O.order_id": "filter",
                    "O.customer_id": "filter",
                },
            },
            id="where-in",
        ),
        pytest.param(
            f"with picked as (select customer_id, name from {MEMBERS} where customer_id in (\n"
            f"  select customer_id, name from {MEMBERS}\n"
            f"  union all select customer_id from {ORDERS}))\n"
            "select customer_id, name from picked",
            "2 and 1",
            {
                "customer_id": {
                    "M.customer_id": "as_is filter",
                    "M.name": "filter",
                    "O.customer_id": "filter",
                },
                "name": {
                    "M.name": "as_is filter",
                    "M.customer_id": "filter",
                    "O.customer_id": "filter",
                },
            },
            id="where-in-inside-a-cte",
        ),
    ],
)
def test_branches_of_different_widths_are_recorded_wherever_they_stand(
    rw_root, tmp_path, sql, widths, expected
):
    root = recursive_widths.rewritten(rw_root, tmp_path, sql)
    col, _, errors, _ = get_lineage(open_built(root), [recursive_widths.P + "rewritten"], 0, 0)
    (record,) = records_for(errors, recursive_widths.P + "rewritten")
    assert (record["type"], record["msg"]) == (
        "OptimizeError",
        UNMATCHED + f"branches of {widths} columns",
    )
    # The SQL the record shows still has the widths it names, with the real relation names.
    assert "_____" not in record["context"]["sql"]
    assert MEMBERS in record["context"]["sql"]
    if "referrer_customer_id" in sql:
        assert '"referrer_customer_id"' in record["context"]["sql"]
    # A narrower branch of a CTE or derived table gives no edges, as one of the main query; the
    # model's columns are the table's.
    assert links_into(links_of(col), recursive_widths.P + "rewritten.") == recursive_widths.expand(
        expected
    )
    answer, table = recursive_widths.model_columns(col, root, "rewritten")
    assert answer == table


SALES = '"lineage_star_names"."main"."raw_sales"'
COLUMNS = "columns('^(jan|feb)$')"
UNKNOWN_BRANCH = UNMATCHED + "a branch selects a COLUMNS expression, whose columns are not known"
UNKNOWN_NAME = (
    "No name is known for the model's column 1 (COLUMNS('^(jan|feb)$')): "
    "a COLUMNS expression among its columns is not expanded"
)
MONTHS = {"jan": {"S.jan": "as_is"}, "feb": {"S.feb": "as_is"}}


@pytest.mark.parametrize(
    "model, sql, records, expected",
    [
        pytest.param("columns_branches", None, [UNKNOWN_BRANCH, UNKNOWN_NAME], {}, id="main-query"),
        # The library cannot tell the CTE's columns: the query around it names what it reads.
        pytest.param("columns_branches_cte", None, None, {}, id="cte"),
        pytest.param(
            "columns_branches",
            f"select * from (select {COLUMNS} from {SALES}) as d\n"
            f"union all select jan, feb from {SALES}",
            [UNKNOWN_BRANCH, UNKNOWN_NAME],
            {},
            id="star-over-a-derived-table",
        ),
        pytest.param(
            "columns_branches",
            f"with d as (select {COLUMNS} from {SALES})\n"
            f"select * from d union all select jan, feb from {SALES}",
            [UNKNOWN_BRANCH, UNKNOWN_NAME],
            {},
            id="star-over-a-cte",
        ),
        pytest.param(
            "columns_branches",
            f"select jan, feb from {SALES} union all select {COLUMNS} from {SALES}",
            [UNKNOWN_BRANCH],
            MONTHS,
            id="later-branch",
        ),
    ],
)
def test_a_branch_whose_width_only_the_warehouse_knows_is_never_counted(
    star_names_root, star_names_answers, tmp_path, model, sql, records, expected
):
    if sql is None:
        col, _, errors, _ = star_names_answers[0]
    else:
        root = Path(shutil.copytree(star_names_root, tmp_path / "copy", symlinks=True))
        (root / f"target/compiled/lineage_star_names/models/{model}.sql").write_text(sql)
        col, _, errors, _ = get_lineage(open_built(root), [star_names.P + model], 0, 0)
    found = [msg for _, msg in star_names.records_of(errors, model)]
    assert not [msg for msg in found if "branches of" in msg or "the query 1" in msg]
    if records is not None:
        assert found == records
    assert links_into(links_of(col), star_names.P + model + ".") == star_names.expand(expected)
    # The table DuckDB built has both months; no generated name stands for them.
    assert star_names.columns_of(col, model) == {"jan", "feb"}
    assert star_names.table_columns(star_names_root, model) == {"jan", "feb"}
