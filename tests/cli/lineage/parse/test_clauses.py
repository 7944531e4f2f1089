"""Clauses read as the warehouse reads them: GROUP BY ALL groups by every select item without an
aggregate, as the list of those items would; ORDER BY ALL orders by every output column, as the
list of them would, and is no column; a NATURAL JOIN joins on the columns both sides have, as
USING that list would."""

import pytest

from tests.cli.lineage.projects import clauses_fields, set_ops

# Every column of a query grouped by status and customer_id reads both as grouping keys.
BY_STATUS_AND_CUSTOMER = {"O.status": "group_by", "O.customer_id": "group_by"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "group_by_all",
            {
                "status": {**BY_STATUS_AND_CUSTOMER, "O.status": "as_is group_by"},
                "customer_id": {**BY_STATUS_AND_CUSTOMER, "O.customer_id": "as_is group_by"},
                "total": {**BY_STATUS_AND_CUSTOMER, "O.amount": "transform"},
            },
            id="columns",
        ),
        pytest.param(
            "group_by_all_expression",
            {"st": {"O.status": "group_by transform"}, "n": {"O.status": "group_by"}},
            id="an-expression-and-count-star",
        ),
        # DuckDB's aggregates that the SQL library knows only as calls (list, histogram, mean) are
        # no grouping keys.
        pytest.param(
            "group_by_all_plain_calls",
            {
                "status": {"O.status": "as_is group_by"},
                "ids": {"O.order_id": "transform", "O.status": "group_by"},
                "spread": {"O.customer_id": "transform", "O.status": "group_by"},
                "average": {"O.amount": "transform", "O.status": "group_by"},
            },
            id="aggregates-read-as-plain-calls",
        ),
        # The outer query reads the total alone: the CTE still groups by customer_id.
        pytest.param(
            "group_by_all_cte",
            {"total": {"O.amount": "as_is transform", "O.customer_id": "as_is group_by"}},
            id="in-a-cte-whose-keys-nothing-reads",
        ),
    ],
)
def test_group_by_all_groups_by_the_items_without_an_aggregate(
    clauses_fields_root, clauses_fields_answers, model, expected
):
    every_kind, _ = clauses_fields_answers
    clauses_fields.assert_the_answer(clauses_fields_root, every_kind, model, expected)


# Every column of a query cut by a LIMIT after ORDER BY ALL over status and amount reads both to
# choose its rows.
BY_STATUS_AND_AMOUNT = {"O.status": "filter", "O.amount": "filter"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "order_by_all",
            {
                "status": {**BY_STATUS_AND_AMOUNT, "O.status": "as_is filter"},
                "amount": {**BY_STATUS_AND_AMOUNT, "O.amount": "as_is filter"},
            },
            id="columns",
        ),
        # The count reads no column: the grouping key alone orders the groups.
        pytest.param(
            "order_by_all_grouped",
            {
                "status": {"O.status": "as_is filter group_by"},
                "orders": {"O.status": "filter group_by"},
            },
            id="descending-over-groups",
        ),
        pytest.param(
            "order_by_all_union",
            {"label": {"O.status": "as_is filter", "C.name": "as_is filter"}},
            id="set-operation",
        ),
        pytest.param(
            "order_by_all_star",
            {
                "customer_id": {"C.customer_id": "as_is filter", "C.name": "filter"},
                "name": {"C.name": "as_is filter", "C.customer_id": "filter"},
            },
            id="star",
        ),
        # Without a LIMIT the order chooses no row.
        pytest.param(
            "order_by_all_uncut",
            {"status": {"O.status": "as_is"}, "amount": {"O.amount": "as_is"}},
            id="without-limit",
        ),
        # A column named "all" is a column like any other.
        pytest.param(
            "order_by_column_all",
            {
                "all": {"O.status": "as_is filter"},
                "amount": {"O.amount": "as_is", "O.status": "filter"},
            },
            id="a-column-named-all",
        ),
    ],
)
def test_order_by_all_orders_by_every_output_column(
    clauses_fields_root, clauses_fields_answers, model, expected
):
    every_kind, _ = clauses_fields_answers
    clauses_fields.assert_the_answer(clauses_fields_root, every_kind, model, expected)


def test_order_by_all_names_no_column(clauses_fields_root, clauses_fields_answers):
    # Neither the model nor the seed it orders, nor the model that reads it, has a column "all".
    for col, _, errors, _ in clauses_fields_answers:
        named_all = {n["id"] for n in col["nodes"] if n["id"].rsplit(".", 1)[1] == "all"}
        assert named_all == {clauses_fields.P + "order_by_column_all.all"}
        assert [e.msg for e in errors if ".order_by" in e.node_id] == []
    every_kind, _ = clauses_fields_answers
    clauses_fields.assert_the_answer(
        clauses_fields_root,
        every_kind,
        "order_by_all_reader",
        {"status": {"R.status": "as_is"}, "amount": {"R.amount": "as_is"}},
    )


# Every column of a query that joins orders and customers on customer_id reads both keys.
ON_CUSTOMER = {"O.customer_id": "join_key", "C.customer_id": "join_key"}
# A shared column written without a table is either side's, as USING makes it.
SHARED_CUSTOMER = {"O.customer_id": "join_key transform", "C.customer_id": "join_key transform"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "natural_join",
            {
                "order_id": {**ON_CUSTOMER, "O.order_id": "as_is"},
                "name": {**ON_CUSTOMER, "C.name": "as_is"},
                "amount": {**ON_CUSTOMER, "O.amount": "as_is"},
            },
            id="qualified-columns",
        ),
        pytest.param(
            "natural_join_unqualified",
            {
                "order_id": {**ON_CUSTOMER, "O.order_id": "as_is"},
                "customer_id": SHARED_CUSTOMER,
                "name": {**ON_CUSTOMER, "C.name": "as_is"},
                "amount": {**ON_CUSTOMER, "O.amount": "as_is"},
            },
            id="unqualified-columns",
        ),
        # The shared column once, where the left side has it.
        pytest.param(
            "natural_join_star",
            {
                "order_id": {**ON_CUSTOMER, "O.order_id": "as_is"},
                "customer_id": SHARED_CUSTOMER,
                "amount": {**ON_CUSTOMER, "O.amount": "as_is"},
                "status": {**ON_CUSTOMER, "O.status": "as_is"},
                "name": {**ON_CUSTOMER, "C.name": "as_is"},
                "city": {**ON_CUSTOMER, "C.city": "as_is"},
            },
            id="star",
        ),
        # The CTE's own filter reaches every column through its key, as through any join.
        pytest.param(
            "natural_left_join_cte",
            {
                "order_id": {
                    "O.order_id": "as_is",
                    "O.customer_id": "join_key",
                    "C.customer_id": "as_is join_key",
                    "C.city": "filter join_key",
                },
                "customer_id": {
                    "O.customer_id": "join_key transform",
                    "C.customer_id": "as_is join_key transform",
                    "C.city": "filter join_key transform",
                },
                "name": {
                    "C.name": "as_is",
                    "O.customer_id": "join_key",
                    "C.customer_id": "as_is join_key",
                    "C.city": "as_is filter join_key",
                },
            },
            id="left-join-of-a-cte",
        ),
    ],
)
def test_a_natural_join_joins_on_the_shared_columns(
    clauses_fields_root, clauses_fields_answers, model, expected
):
    every_kind, _ = clauses_fields_answers
    clauses_fields.assert_the_answer(clauses_fields_root, every_kind, model, expected)


SF_ORDERS = set_ops.SF
PG_CUSTOMERS = set_ops.PG_CUSTOMERS
PG_ORDERS = set_ops.PG_ORDERS


@pytest.mark.parametrize(
    "dialect, path, model, sql, expected",
    [
        pytest.param(
            *set_ops.SF_TOTALS,
            "select customer_id, sum(amount) as total_amount, count(*) as order_count\n"
            "from ANALYTICS.DBT_PROD.STG_ORDERS\ngroup by all\n",
            {
                (SF_ORDERS + "customer_id", "customer_id"): {"as_is", "group_by"},
                (SF_ORDERS + "amount", "total_amount"): {"transform"},
                (SF_ORDERS + "customer_id", "total_amount"): {"group_by"},
                (SF_ORDERS + "customer_id", "order_count"): {"group_by"},
            },
            id="snowflake-group-by-all",
        ),
        pytest.param(
            *set_ops.SF_TOTALS,
            "select customer_id, amount from ANALYTICS.DBT_PROD.STG_ORDERS order by all limit 2\n",
            {
                (SF_ORDERS + "customer_id", "customer_id"): {"as_is", "filter"},
                (SF_ORDERS + "amount", "customer_id"): {"filter"},
                (SF_ORDERS + "customer_id", "amount"): {"filter"},
                (SF_ORDERS + "amount", "amount"): {"as_is", "filter"},
            },
            id="snowflake-order-by-all",
        ),
        pytest.param(
            *set_ops.PG_CUSTOMER_ORDERS,
            "select customer_id, c.full_name, c.country_name, o.order_id as order_count,\n"
            "  o.amount as total_amount\n"
            'from "shop"."analytics"."stg_customers" as c\n'
            'natural join "shop"."analytics"."stg_orders" as o\n',
            {
                **{
                    (parent + "customer_id", column): {"join_key"}
                    for parent in (PG_CUSTOMERS, PG_ORDERS)
                    for column in ("full_name", "country_name", "order_count", "total_amount")
                },
                (PG_CUSTOMERS + "customer_id", "customer_id"): {"join_key", "transform"},
                (PG_ORDERS + "customer_id", "customer_id"): {"join_key", "transform"},
                (PG_CUSTOMERS + "full_name", "full_name"): {"as_is"},
                (PG_CUSTOMERS + "country_name", "country_name"): {"as_is"},
                (PG_ORDERS + "order_id", "order_count"): {"as_is"},
                (PG_ORDERS + "amount", "total_amount"): {"as_is"},
            },
            id="postgres-natural-join",
        ),
    ],
)
def test_the_clauses_in_other_dialects(tmp_path, dialect, path, model, sql, expected):
    set_ops.assert_the_shape_in_another_dialect(tmp_path, dialect, path, model, sql, expected)
