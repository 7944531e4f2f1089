"""What picks which rows stay, not how many (an ORDER BY under a LIMIT, DISTINCT ON's ORDER BY, the
ORDER BY of a ROW_NUMBER that QUALIFY or a later filter keeps by its numbers) reaches the columns
whose values come from those rows, never a count of them nor the rows that a side joined without a
key repeats; what decides how many (WHERE, DISTINCT ON's keys, PARTITION BY) keeps its reach."""

import pytest

from tests.cli.lineage.projects import rows_names


@pytest.mark.parametrize(
    "model, expected",
    [
        # The latest card payment beside every order: the method decides whether there is one, the
        # ORDER BY only which it is.
        pytest.param(
            "which_latest_card",
            {
                "order_id": {"O.order_id": "as_is", "Y.method": "filter"},
                "difference": {
                    "O.amount": "transform",
                    "Y.amount": "as_is transform",
                    "Y.method": "filter transform",
                    "Y.payment_id": "filter transform",
                },
            },
            id="order-by-limit-of-a-side-joined-without-a-key",
        ),
        pytest.param(
            "which_distinct_on_keyless",
            {
                "name": {"C.name": "as_is", "O.status": "group_by"},
                "status": {"O.status": "as_is filter group_by", "O.amount": "as_is filter"},
            },
            id="distinct-on-of-a-side-joined-without-a-key",
        ),
        pytest.param(
            "which_dedup_qualify_counted",
            {"customers": {"O.customer_id": "qualify"}},
            id="count-of-a-qualify-dedup",
        ),
        # The numbers are passed on by a CTE before a third one keeps the first of each customer.
        pytest.param(
            "which_row_number_counted",
            {"customers": {"O.customer_id": "filter"}},
            id="count-of-a-row-number-filter",
        ),
        # Two rows whatever orders them.
        pytest.param("which_limited_counted", {}, id="count-of-an-order-by-limit"),
        pytest.param(
            "which_distinct_on_counted",
            {"customers": {"O.customer_id": "group_by"}},
            id="count-of-a-distinct-on",
        ),
        # Counted for each status, which order of a customer stays decides where it counts.
        pytest.param(
            "which_counted_per_status",
            {
                "orders": {
                    "O.amount": "group_by qualify",
                    "O.customer_id": "group_by qualify",
                    "O.order_id": "group_by qualify",
                    "O.status": "as_is group_by",
                },
                "status": {
                    "O.amount": "as_is group_by qualify",
                    "O.customer_id": "as_is group_by qualify",
                    "O.order_id": "as_is group_by qualify",
                    "O.status": "as_is group_by",
                },
            },
            id="a-count-for-each-group-reads-them",
        ),
    ],
)
def test_what_picks_which_rows_never_counts_them(
    rows_names_root, rows_names_answers, model, expected
):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)
