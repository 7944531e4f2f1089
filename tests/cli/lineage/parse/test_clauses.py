"""Clauses read as the warehouse reads them: GROUP BY ALL groups by every select item without an
aggregate, as the list of those items would; a NATURAL JOIN joins on the columns both sides have,
as USING that list would."""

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
