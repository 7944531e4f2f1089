"""A UNION BY NAME in a CTE or a derived table has the columns of its first branch and then each
new name of a later one, as the warehouse names them: a star over it, or a column that only a later
branch has, reads them all."""

import pytest

from tests.cli.lineage.projects import rows_names


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "by_name_cte_star",
            {
                "order_id": {"O.order_id": "as_is", "Y.order_id": "as_is"},
                "amount": {"O.amount": "as_is"},
                "paid": {"Y.amount": "as_is"},
                "method": {"Y.method": "as_is"},
            },
            id="star-over-a-cte",
        ),
        pytest.param(
            "by_name_star_branches",
            {
                "payment_id": {"Y.payment_id": "as_is"},
                "order_id": {"Y.order_id": "as_is", "O.order_id": "as_is"},
                "amount": {"Y.amount": "as_is", "O.amount": "as_is"},
                "method": {"Y.method": "as_is"},
                "customer_id": {"O.customer_id": "as_is"},
                "ordered_on": {"O.ordered_on": "as_is"},
                "status": {"O.status": "as_is"},
            },
            id="branches-that-select-stars",
        ),
        pytest.param(
            "by_name_derived_column",
            {
                "order_id": {"O.order_id": "as_is", "Y.order_id": "as_is"},
                "method": {"Y.method": "as_is"},
            },
            id="column-of-a-later-branch-in-a-derived-table",
        ),
    ],
)
def test_the_columns_of_every_branch_are_read_by_name(
    rows_names_root, rows_names_answers, model, expected
):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)
