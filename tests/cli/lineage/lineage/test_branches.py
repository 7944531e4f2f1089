"""The branches of a query's own set operations, matched as SQL matches them: by position under the
first branch's names (BY NAME by name), also in Snowflake and PostgreSQL and with branches in
parentheses; branches that cannot be matched give a record and no wrong column."""

import shutil
from pathlib import Path

import duckdb
import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import links_into, links_of, open_built
from tests.cli.lineage.projects import set_ops, shapes

SWAPPED = {
    "id": {"C.customer_id": "as_is", "O.status": "as_is"},
    "label": {"C.name": "as_is", "O.order_id": "as_is"},
}
RENAMED = {
    "id": {"C.customer_id": "as_is", "O.order_id": "as_is"},
    "label": {"C.name": "as_is", "O.status": "as_is"},
}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param("swapped_names", SWAPPED, id="names-in-another-order"),
        pytest.param("other_names", RENAMED, id="other-names"),
        pytest.param("other_names_cte", RENAMED, id="other-names-in-a-cte"),
        pytest.param(
            "unaliased_branch",
            {"order_id": {"O.order_id": "as_is"}, "amount": {"O.amount": "as_is transform"}},
            id="unaliased-expression",
        ),
        pytest.param(
            "nested_right",
            {
                "id": {"C.customer_id": "as_is", "O.order_id": "as_is", "O.amount": "as_is"},
                "label": {"C.name": "as_is", "O.status": "as_is"},
            },
            id="a-union-b-union-c",
        ),
        pytest.param(
            "nested_left",
            {
                "id": {"C.customer_id": "as_is", "O.order_id": "as_is", "O.tax": "as_is"},
                "label": {"C.name": "as_is", "O.status": "as_is"},
            },
            id="a-union-b-then-union-c",
        ),
        # The right side of the EXCEPT only removes rows: what it reads, and what the left side
        # compares with it, chooses the rows of every column.
        pytest.param(
            "set_op_kinds",
            {
                "id": {
                    "C.customer_id": "as_is filter",
                    "C.name": "filter",
                    "O.order_id": "filter",
                    "O.tax": "filter",
                    "O.status": "filter",
                },
                "label": {
                    "C.customer_id": "filter",
                    "C.name": "as_is filter",
                    "O.order_id": "filter",
                    "O.tax": "filter",
                    "O.status": "filter",
                },
            },
            id="intersect-in-except",
        ),
        pytest.param("union_in_from", SWAPPED, id="derived-table"),
        pytest.param(
            "star_branch",
            {
                "customer_id": {"C.customer_id": "as_is", "O.order_id": "as_is"},
                "name": {"C.name": "as_is", "O.status": "as_is"},
            },
            id="star-in-the-first-branch",
        ),
        pytest.param("by_name", RENAMED, id="by-name"),
    ],
)
def test_set_operation_branches_are_matched_by_position(set_ops_root, every_kind, model, expected):
    col, _, errors, _ = every_kind
    assert links_into(links_of(col), set_ops.P + model + ".") == set_ops.expand(expected)
    # The model's columns are the table's, as the warehouse built it: no branch's own names,
    # no generated ones.
    assert (
        set_ops.columns_of(col, model)
        == set_ops.catalog_columns(set_ops_root, model)
        == set(expected)
    )
    assert set_ops.records_of(errors, model) == []


def test_the_warehouse_matches_by_position_and_by_name_as_the_answer_says(set_ops_root):
    with duckdb.connect(str(set_ops_root / "lineage_set_ops.duckdb"), read_only=True) as con:

        def ids(model):
            return {row[0] for row in con.execute(f"select id from {model}").fetchall()}

        assert {"paid", "open"} <= ids("swapped_names")
        assert not {"paid", "open"} & ids("by_name")


def test_an_unaliased_recursive_branch_feeds_the_recursive_ctes_columns(value_only):
    col, _, errors, _ = value_only
    assert links_into(links_of(col), set_ops.P + "running_tax.") == set_ops.expand(
        {"customer_id": {"C.customer_id": "as_is"}, "running": {"O.tax": "as_is transform"}}
    )
    assert set_ops.columns_of(col, "running_tax") == {"customer_id", "running", "lvl"}
    assert set_ops.records_of(errors, "running_tax") == []


ORDERS_REL = '"lineage_set_ops"."main"."stg_orders"'
CUSTOMERS_REL = '"lineage_set_ops"."main"."stg_customers"'
UNKNOWN = '"lineage_set_ops"."main"."not_catalogued"'
UNMATCHED = "Cannot match the columns of a set operation's branches by position: "
WIDTHS = UNMATCHED + "branches of 2 and 1 columns"
STAR = UNMATCHED + "a branch selects a star whose columns are not known"


@pytest.mark.parametrize(
    "sql, expected, message",
    [
        pytest.param(
            f"select customer_id as id, name as label from {CUSTOMERS_REL}\n"
            f"union all select order_id as x from {ORDERS_REL}\n"
            f"union all select order_id, status from {ORDERS_REL}",
            {
                "id": {"C.customer_id": "as_is", "O.order_id": "as_is"},
                "label": {"C.name": "as_is", "O.status": "as_is"},
            },
            WIDTHS,
            id="a-narrower-branch",
        ),
        pytest.param(
            f"select customer_id as id, name as label from {CUSTOMERS_REL}\n"
            f"union all select * from {UNKNOWN}",
            {"id": {"C.customer_id": "as_is"}, "label": {"C.name": "as_is"}},
            STAR,
            id="a-star-over-an-unknown-relation",
        ),
        pytest.param(
            f"with both as (select * from {UNKNOWN}\n"
            f"union all select order_id as other_id, status as other_label from {ORDERS_REL})\n"
            "select * from both",
            {},
            STAR,
            id="a-star-in-the-first-branch-of-a-cte",
        ),
    ],
)
def test_branches_that_cannot_be_matched_give_a_record_and_no_wrong_column(
    set_ops_root, tmp_path, sql, expected, message
):
    root = Path(shutil.copytree(set_ops_root, tmp_path / "set_ops", symlinks=True))
    (root / "target/compiled/lineage_set_ops/models/other_names.sql").write_text(sql)
    col, _, errors, _ = get_lineage(open_built(root), [set_ops.P + "other_names"], 0, 0)
    assert links_into(links_of(col), set_ops.P + "other_names.") == set_ops.expand(expected)
    assert not {"x", "other_id", "other_label", "*"} & set_ops.columns_of(col, "other_names")
    records = set_ops.records_of(errors, "other_names")
    (record,) = [r for r in records if r["msg"].startswith(UNMATCHED)]
    assert (record["type"], record["msg"]) == ("OptimizeError", message)
    # A star that cannot be expanded is named by a record of its own as well.
    others = [r["msg"] for r in records if r is not record]
    assert all(m.startswith("Star '*' could not be expanded") for m in others)
    assert bool(others) == (message == STAR)
    # The model's SQL with the real relation names.
    assert '"lineage_set_ops"."main"."stg_' in record["context"]["sql"]
    assert "_____" not in record["context"]["sql"]


@pytest.mark.parametrize(
    "dialect, path, model, sql, expected",
    [
        pytest.param(
            *set_ops.SF_TOTALS,
            "with both_kinds as (\n"
            "  select customer_id as id, status as label from ANALYTICS.DBT_PROD.STG_ORDERS\n"
            "  union all\n"
            "  select order_id as other_id, source_system as other_label\n"
            "  from ANALYTICS.DBT_PROD.STG_ORDERS\n)\nselect id, label from both_kinds\n",
            {
                (set_ops.SF + "customer_id", "id"): {"as_is"},
                (set_ops.SF + "order_id", "id"): {"as_is"},
                (set_ops.SF + "status", "label"): {"as_is"},
                (set_ops.SF + "source_system", "label"): {"as_is"},
            },
            id="snowflake-other-names-in-a-cte",
        ),
        pytest.param(
            *set_ops.PG_CUSTOMER_ORDERS,
            'select customer_id as id, full_name as label from "shop"."analytics"."stg_customers"\n'
            "union all\n"
            'select status as label, order_id as id from "shop"."analytics"."stg_orders"\n',
            {
                (set_ops.PG_CUSTOMERS + "customer_id", "id"): {"as_is"},
                (set_ops.PG_ORDERS + "status", "id"): {"as_is"},
                (set_ops.PG_CUSTOMERS + "full_name", "label"): {"as_is"},
                (set_ops.PG_ORDERS + "order_id", "label"): {"as_is"},
            },
            id="postgres-names-in-another-order",
        ),
    ],
)
def test_the_shapes_in_other_dialects(tmp_path, dialect, path, model, sql, expected):
    set_ops.assert_the_shape_in_another_dialect(tmp_path, dialect, path, model, sql, expected)


@pytest.mark.parametrize(
    "model, plain",
    [
        pytest.param("union_paren", "union_plain", id="main-query"),
        pytest.param("union_macro", "union_plain", id="written-by-a-package-macro"),
        pytest.param("union_cte_paren", "union_cte_plain", id="cte-body"),
    ],
)
def test_union_branches_in_parentheses_give_the_edges_without_them(
    shapes_root, shapes_whole, model, plain
):
    links = shapes.links_of(shapes_whole[0])
    expected = shapes.into(links, plain)
    assert expected[(shapes.EVENTS + "amount", "v")] == {"as_is"}
    assert expected[(shapes.CUSTOMERS + "customer_id", "id")] == {"as_is"}
    assert shapes.into(links, model) == expected
    for column in ("id", "v"):
        assert shapes.parents_of(links, model, column) == shapes.reference_parents(
            shapes_root, model, column
        )
    assert not [e for e in shapes_whole[2] if e.node_id == shapes.P + model]
