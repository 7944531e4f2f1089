"""A PIVOT groups the rows it reads by the columns it neither aggregates nor pivots on (DuckDB's
PIVOT statement with a GROUP BY by that list): each is a grouping key of every column it makes,
also where the query around it keeps only some of them."""

import pytest

from tests.cli.lineage.projects import rows_names

# Orders pivoted on status, grouped by customer.
ORDERS_BY_CUSTOMER = {"O.amount": "transform", "O.status": "transform", "O.customer_id": "group_by"}
# Sales pivoted on channel, grouped by store.
SALES_BY_STORE = {"S.amount": "transform", "S.channel": "transform", "S.store": "group_by"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "pivot_grouped",
            {
                "customer_id": {"O.customer_id": "as_is group_by"},
                "paid": ORDERS_BY_CUSTOMER,
                "open": ORDERS_BY_CUSTOMER,
            },
            id="statement-with-group-by",
        ),
        pytest.param(
            "pivot_grouped_read_partly",
            {"paid": ORDERS_BY_CUSTOMER},
            id="statement-whose-key-is-not-kept",
        ),
        pytest.param(
            "pivot_standard_narrow",
            {"web": SALES_BY_STORE, "shop": SALES_BY_STORE},
            id="standard-pivot-whose-key-is-not-selected",
        ),
        # Through the CTE the kinds join the chain's.
        pytest.param(
            "pivot_of_cte",
            {
                "store": {"S.store": "as_is group_by"},
                "web": {
                    "S.amount": "as_is transform",
                    "S.channel": "as_is transform",
                    "S.store": "as_is group_by",
                },
                "shop": {
                    "S.amount": "as_is transform",
                    "S.channel": "as_is transform",
                    "S.store": "as_is group_by",
                },
            },
            id="standard-pivot-of-a-cte",
        ),
    ],
)
def test_the_columns_a_pivot_keeps_group_every_column(
    rows_names_root, rows_names_answers, model, expected
):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)
