"""The edges of one source of a model: the columns of each clause with their kinds, nested
queries and aggregate FILTERs whose columns only choose rows, QUALIFY over named windows, lateral
subqueries and table functions, and unnested lists."""

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    copy_fixture,
    links_into,
    links_of,
    open_built,
    open_project,
)
from tests.cli.lineage.projects import clauses_fields, kinds, nested, set_ops, shapes


def test_edge_kinds_of_each_clause(kinds_root):
    col, table, errors, paths = kinds.lineage(
        kinds_root, [kinds.P + m for m in kinds.DIRECT_MODELS]
    )
    assert errors == []
    assert kinds.into(kinds.links_of(col), kinds.DIRECT_MODELS) == kinds.FULL
    assert set(col) == {"directed", "multigraph", "graph", "nodes", "links"}
    assert all(list(link) == ["ntype", "source", "target"] for link in col["links"])
    assert {(link["source"], link["target"]) for link in table["links"]} == {
        (kinds.P + "base", kinds.P + m) for m in kinds.DIRECT_MODELS
    } | {
        (kinds.P + "odd_names", kinds.P + "m_items"),
        ("seed.lineage_kinds.raw_labels", kinds.P + "m_join"),
        (kinds.P + "base", kinds.P + "odd_names"),
    }
    assert paths[kinds.P + "m_window"] == "models/m_window.sql"
    assert paths["seed.lineage_kinds.raw_labels"] == "seeds/raw_labels.csv"
    assert set(paths) == kinds.nodes_of(table)


@pytest.mark.parametrize(
    "model, column, every, value",
    [
        pytest.param(
            "paid_once",
            "n_paid",
            {"O.status": "filter", "O.tax": "filter"},
            {},
            id="cte-folded-into-a-scalar-subquery",
        ),
        # The rows it counts are those the CTE's filter keeps.
        pytest.param(
            "paid_twice",
            "n_paid",
            {"O.status": "filter", "O.tax": "filter"},
            {},
            id="cte-read-twice",
        ),
        pytest.param(
            "paid_twice",
            "last_paid",
            None,
            {"O.order_id": "as_is transform"},
            id="cte-read-twice-with-a-value",
        ),
        pytest.param(
            "open_name",
            "open_name",
            {
                "C.name": "transform",
                "C.customer_id": "filter",
                "O.customer_id": "filter",
                "O.status": "filter",
            },
            {"C.name": "transform"},
            id="correlated-exists",
        ),
        pytest.param(
            "open_name",
            "in_open",
            {
                "C.name": "transform",
                "C.customer_id": "transform",
                "O.customer_id": "transform",
                "O.status": "filter",
            },
            {"C.name": "transform", "C.customer_id": "transform", "O.customer_id": "transform"},
            id="in-subquery",
        ),
        pytest.param(
            "open_name",
            "top_amount",
            {
                "O.amount": "transform",
                "O.customer_id": "filter group_by",
                "C.customer_id": "filter",
                "O.tax": "having",
            },
            {"O.amount": "transform"},
            id="scalar-with-group-by-and-having",
        ),
        pytest.param(
            "open_name",
            "customer_id",
            {"C.customer_id": "as_is"},
            {"C.customer_id": "as_is"},
            id="a-column-beside-the-subqueries",
        ),
    ],
)
def test_a_nested_querys_filter_columns_are_never_the_items_value(
    every_kind, value_only, model, column, every, value
):
    for (col, _, errors, _), expected in ((every_kind, every), (value_only, value)):
        if expected is None:
            continue
        links = links_into(links_of(col), set_ops.P + model + ".")
        assert {
            edge: kinds for edge, kinds in links.items() if edge[1] == column
        } == set_ops.expand({column: expected})
        assert set_ops.records_of(errors, model) == []


def test_lineage_filters_apply_to_a_nested_querys_clause_columns(set_ops_root):
    col, _, _, _ = get_lineage(
        open_built(set_ops_root), [set_ops.P + "open_name"], 0, 0, ["filter"]
    )
    links = links_into(links_of(col), set_ops.P + "open_name.")
    assert {
        edge: kinds for edge, kinds in links.items() if edge[1] == "top_amount"
    } == set_ops.expand(
        {"top_amount": {"O.customer_id": "filter", "C.customer_id": "filter", "O.tax": "having"}}
    )


@pytest.mark.parametrize(
    "dialect, path, model, sql, expected",
    [
        pytest.param(
            *set_ops.SF_TOTALS,
            "select o.order_id, case when exists (\n"
            "  select 1 from ANALYTICS.DBT_PROD.STG_ORDERS as p\n"
            "  where p.customer_id = o.customer_id and p.status = 'open'\n"
            ") then o.amount end as open_amount\nfrom ANALYTICS.DBT_PROD.STG_ORDERS as o\n",
            {
                (set_ops.SF + "order_id", "order_id"): {"as_is"},
                (set_ops.SF + "amount", "open_amount"): {"transform"},
                (set_ops.SF + "customer_id", "open_amount"): {"filter"},
                (set_ops.SF + "status", "open_amount"): {"filter"},
            },
            id="snowflake-correlated-exists",
        ),
        pytest.param(
            *set_ops.PG_CUSTOMER_ORDERS,
            'with paid as (select order_id from "shop"."analytics"."stg_orders"\n'
            "  where status = 'paid' and amount > 0)\n"
            "select c.customer_id, (select count(*) from paid) as n_paid\n"
            'from "shop"."analytics"."stg_customers" as c\n',
            {
                (set_ops.PG_CUSTOMERS + "customer_id", "customer_id"): {"as_is"},
                (set_ops.PG_ORDERS + "status", "n_paid"): {"filter"},
                (set_ops.PG_ORDERS + "amount", "n_paid"): {"filter"},
            },
            id="postgres-cte-folded-into-a-scalar-subquery",
        ),
    ],
)
def test_the_shapes_in_other_dialects(tmp_path, dialect, path, model, sql, expected):
    set_ops.assert_the_shape_in_another_dialect(tmp_path, dialect, path, model, sql, expected)


def test_a_set_operation_in_a_select_item_reads_both_branches(nested_whole):
    col, _, errors, _ = nested_whole
    assert nested.columns_of(col, "union_in_item") == {"id", "top_code"}
    assert nested.into(links_of(col), "union_in_item") == {
        (nested.EVENTS + "id", "id"): {"as_is"},
        (nested.CUSTOMERS + "code", "top_code"): {"transform"},
        (nested.EVENTS + "amount", "top_code"): {"transform"},
    }
    assert nested.records_of(errors, "union_in_item") == []


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "lateral_double",
            {
                (nested.EVENTS + "id", "id"): {"as_is"},
                (nested.EVENTS + "amount", "double_amount"): {"transform"},
            },
            id="computed-from-the-outer-row",
        ),
        pytest.param(
            "lateral_chain",
            {
                (nested.EVENTS + "id", "id"): {"as_is"},
                (nested.EVENTS + "amount", "quadruple"): {"transform"},
            },
            id="reading-an-earlier-lateral",
        ),
        pytest.param(
            "lateral_total",
            {
                (nested.CUSTOMERS + "customer_id", "customer_id"): {"as_is"},
                (nested.EVENTS + "amount", "total"): {"transform"},
                (nested.EVENTS + "customer_id", "total"): {"filter"},
                (nested.CUSTOMERS + "customer_id", "total"): {"filter"},
                (nested.EVENTS + "amount", "shifted"): {"transform"},
                (nested.CUSTOMERS + "code", "shifted"): {"transform"},
                (nested.EVENTS + "customer_id", "shifted"): {"filter"},
                (nested.CUSTOMERS + "customer_id", "shifted"): {"filter"},
            },
            id="correlated-aggregate-with-its-own-table",
        ),
    ],
)
def test_a_lateral_subquerys_columns_read_what_its_expressions_read(nested_whole, model, expected):
    col, _, errors, _ = nested_whole
    assert nested.into(links_of(col), model) == expected
    assert nested.records_of(errors, model) == []


def test_a_lateral_table_functions_columns_read_its_arguments(tmp_path):
    # FLATTEN gives each order as many rows as its list has elements: it chooses every row.
    root = copy_fixture(tmp_path, "snowflake")
    (root / "target/compiled/shop_sf/models/marts/customer_totals.sql").write_text(
        "select o.customer_id, f.value as piece, f.index as position\n"
        "from ANALYTICS.DBT_PROD.STG_ORDERS as o, lateral flatten(input => o.status) as f\n"
    )
    col, _, errors, _ = get_lineage(
        open_project(root, "snowflake"), ["model.shop_sf.customer_totals"], 0, 0
    )
    stg = "model.shop_sf.stg_orders."
    assert links_into(links_of(col), "model.shop_sf.customer_totals.") == {
        (stg + "customer_id", "customer_id"): {"as_is"},
        (stg + "status", "customer_id"): {"filter"},
        (stg + "status", "piece"): {"filter", "transform"},
        (stg + "status", "position"): {"filter", "transform"},
    }
    assert errors == []


@pytest.mark.parametrize(
    "filters, expected",
    [
        pytest.param(
            ["transform"],
            {
                (nested.EVENTS + "amount", "total"): {"transform"},
                (nested.EVENTS + "amount", "shifted"): {"transform"},
                (nested.CUSTOMERS + "code", "shifted"): {"transform"},
            },
            id="transform",
        ),
        pytest.param(
            ["as_is"], {(nested.CUSTOMERS + "customer_id", "customer_id"): {"as_is"}}, id="as-is"
        ),
        pytest.param(
            ["filter"],
            {
                (source, column): {"filter"}
                for source in (nested.EVENTS + "customer_id", nested.CUSTOMERS + "customer_id")
                for column in ("total", "shifted")
            },
            id="filter",
        ),
    ],
)
def test_lineage_filters_apply_to_a_lateral_subquerys_columns(nested_root, filters, expected):
    col, _, _, _ = get_lineage(open_built(nested_root), [nested.P + "lateral_total"], 0, 0, filters)
    assert nested.into(links_of(col), "lateral_total") == expected


def test_an_unnested_list_reads_both_members(shapes_root, shapes_whole):
    links = shapes.links_of(shapes_whole[0])
    assert shapes.parents_of(links, "unnested", "p") == {
        ("events", "amount"),
        ("events", "customer_id"),
    }
    assert shapes.parents_of(links, "unnested", "p") == shapes.reference_parents(
        shapes_root, "unnested", "p"
    )
    assert shapes.into(links, "unnested")[(shapes.EVENTS + "id", "id")] == {"as_is"}


@pytest.mark.parametrize(
    "model, every, value",
    [
        pytest.param(
            "aggregate_filter",
            {
                "status": {"O.status": "as_is group_by"},
                "s1": {"O.amount": "transform", "O.customer_id": "filter", "O.status": "group_by"},
                "n": {"O.status": "group_by"},
            },
            {"status": {"O.status": "as_is"}, "s1": {"O.amount": "transform"}},
            id="beside-other-columns",
        ),
        # The main query passes the CTE's columns on: the kinds along the way are joined.
        pytest.param(
            "aggregate_filter_cte",
            {
                "status": {"O.status": "as_is group_by"},
                "big": {"O.amount": "as_is filter", "O.status": "as_is group_by"},
                "n": {"O.status": "as_is group_by"},
            },
            {"status": {"O.status": "as_is"}},
            id="in-a-cte",
        ),
        pytest.param(
            "aggregate_filter_alone",
            {
                "paid": {"O.status": "filter"},
                "big_amount": {"O.amount": "filter transform"},
                "last_order": {"O.order_id": "transform"},
            },
            {"big_amount": {"O.amount": "transform"}, "last_order": {"O.order_id": "transform"}},
            id="without-group-by",
        ),
        pytest.param(
            "aggregate_filter_window",
            {
                "order_id": {"O.order_id": "as_is"},
                "paid_total": {
                    "O.amount": "transform",
                    "O.customer_id": "transform",
                    "O.status": "filter",
                },
            },
            {
                "order_id": {"O.order_id": "as_is"},
                "paid_total": {"O.amount": "transform", "O.customer_id": "transform"},
            },
            id="over-a-window",
        ),
    ],
)
def test_an_aggregates_filter_chooses_the_rows_of_its_own_column(
    clauses_fields_root, clauses_fields_answers, model, every, value
):
    every_kind, value_only = clauses_fields_answers
    clauses_fields.assert_the_answer(clauses_fields_root, every_kind, model, every)
    clauses_fields.assert_the_answer(clauses_fields_root, value_only, model, value)


# The rows whose amount ranks first among a customer's orders.
FIRST_BY_CUSTOMER = {"O.customer_id": "qualify", "O.amount": "qualify"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "qualify_named_window",
            {
                "order_id": {**FIRST_BY_CUSTOMER, "O.order_id": "as_is"},
                "status": {**FIRST_BY_CUSTOMER, "O.status": "as_is"},
            },
            id="over-a-named-window",
        ),
        pytest.param(
            "qualify_extended_window",
            {
                "order_id": {**FIRST_BY_CUSTOMER, "O.order_id": "as_is"},
                "status": {**FIRST_BY_CUSTOMER, "O.status": "as_is"},
            },
            id="a-named-window-ordered-inline",
        ),
        # The window of a select item reads the window it builds on too.
        pytest.param(
            "qualify_chained_windows",
            {
                "order_id": {**FIRST_BY_CUSTOMER, "O.order_id": "as_is"},
                "running": {"O.customer_id": "qualify transform", "O.amount": "qualify transform"},
            },
            id="a-named-window-built-on-another",
        ),
    ],
)
def test_qualify_over_a_named_window_reads_its_columns(
    clauses_fields_root, clauses_fields_answers, model, expected
):
    every_kind, _ = clauses_fields_answers
    clauses_fields.assert_the_answer(clauses_fields_root, every_kind, model, expected)
