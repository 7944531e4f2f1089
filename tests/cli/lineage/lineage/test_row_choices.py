"""What chooses the rows a query keeps besides its clauses: an ORDER BY that a LIMIT, OFFSET or
FETCH cuts, or that picks DISTINCT ON's row, is a filter of every column of its query, and DISTINCT
ON's keys group them, as a plain DISTINCT groups them by every item; a lateral subquery joined
without LEFT drops the rows for which it gives none, and one joined with LEFT that may give several
rows repeats them, so what chooses its own rows chooses those of every column of the query that
reads it; a list unnested, in the FROM clause or in the select list, makes each row as many as it
has elements (none, or with LEFT one, where it is empty or NULL); and a relation joined without a
key repeats every row of the other side once for each of its rows, which what chooses and groups
them decides."""

import pytest

from tests.cli.lineage.projects import rows_names

# A customer's pieces of the city's name, which gives none where the city is NULL: as a table
# (whose column the query passes on) and as a call.
BY_CITY = {"C.city": "filter"}
UNNESTED_TABLE = {
    "customer_id": {**BY_CITY, "C.customer_id": "as_is"},
    "piece": {"C.city": "as_is filter transform"},
}
UNNESTED_CALL = {
    "customer_id": {**BY_CITY, "C.customer_id": "as_is"},
    "piece": {"C.city": "filter transform"},
}

# The distinct statuses of the orders of more than 5.
LARGER_STATUSES = {"O.status": "group_by", "O.amount": "filter"}
JOINED_STATUSES = {
    "name": {**LARGER_STATUSES, "C.name": "as_is"},
    "status": {"O.status": "as_is group_by", "O.amount": "as_is filter"},
}

# The ORDER BY of the latest order of a customer.
LATEST = {"O.ordered_on": "filter", "O.order_id": "filter"}
# A customer's orders, chosen by the lateral subquery's correlation.
CORRELATED = {"C.customer_id": "filter", "O.customer_id": "filter"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "top_amounts",
            {
                "order_id": {"O.order_id": "as_is filter", "O.amount": "filter"},
                "amount": {"O.amount": "as_is filter", "O.order_id": "filter"},
            },
            id="order-by-limit",
        ),
        pytest.param(
            "top_by_alias",
            {
                "order_id": {"O.order_id": "as_is filter", "O.amount": "filter"},
                "doubled": {"O.amount": "filter transform", "O.order_id": "filter"},
                "status": {"O.status": "as_is", "O.amount": "filter", "O.order_id": "filter"},
            },
            id="ordered-by-an-output-name-and-a-position",
        ),
        pytest.param(
            "first_rows_fetched",
            {
                "order_id": {"O.order_id": "as_is filter", "O.ordered_on": "filter"},
                "status": {"O.status": "as_is", "O.ordered_on": "filter", "O.order_id": "filter"},
            },
            id="fetch-first",
        ),
        pytest.param(
            "rows_after_offset",
            {"status": {"O.status": "as_is", "O.order_id": "filter"}},
            id="offset",
        ),
        pytest.param(
            "latest_per_customer",
            {
                "customer_id": {**LATEST, "O.customer_id": "as_is filter group_by"},
                "order_id": {
                    **LATEST,
                    "O.customer_id": "filter group_by",
                    "O.order_id": "as_is filter",
                },
                "amount": {**LATEST, "O.customer_id": "filter group_by", "O.amount": "as_is"},
            },
            id="distinct-on",
        ),
        # The set operation's ORDER BY names the first branch's columns.
        pytest.param(
            "top_of_union",
            {
                "id": {"C.customer_id": "as_is filter", "O.order_id": "as_is filter"},
                "label": {
                    "C.name": "as_is",
                    "O.status": "as_is",
                    "C.customer_id": "filter",
                    "O.order_id": "filter",
                },
            },
            id="limit-of-a-union",
        ),
        pytest.param(
            "latest_in_select_item",
            {
                "customer_id": {"C.customer_id": "as_is"},
                "last_amount": {**LATEST, **CORRELATED, "O.amount": "transform"},
            },
            id="scalar-subquery-with-limit",
        ),
        # A customer without orders has no row.
        pytest.param(
            "lateral_latest",
            {
                "customer_id": {**CORRELATED, "C.customer_id": "as_is filter"},
                "name": {**CORRELATED, "C.name": "as_is"},
                "last_amount": {**LATEST, **CORRELATED, "O.amount": "as_is"},
            },
            id="lateral",
        ),
        # A plain DISTINCT groups as GROUP BY every item would.
        pytest.param(
            "distinct_pairs",
            {
                "customer_id": {"O.customer_id": "as_is group_by", "O.status": "group_by"},
                "status": {"O.status": "as_is group_by", "O.customer_id": "group_by"},
            },
            id="distinct",
        ),
        pytest.param(
            "distinct_expression",
            {
                "loud_status": {"O.status": "group_by transform", "O.customer_id": "group_by"},
                "customer_id": {"O.customer_id": "as_is group_by", "O.status": "group_by"},
            },
            id="distinct-over-an-expression",
        ),
        pytest.param(
            "unnest_comma",
            UNNESTED_TABLE,
            id="unnest-after-a-comma",
        ),
        pytest.param(
            "unnest_cross_join",
            UNNESTED_TABLE,
            id="cross-join-unnest",
        ),
        pytest.param(
            "unnest_lateral",
            UNNESTED_CALL,
            id="cross-join-lateral-unnest",
        ),
        pytest.param(
            "unnest_select_list",
            UNNESTED_CALL,
            id="unnest-in-the-select-list",
        ),
        # An empty or NULL list keeps its row once, a longer one makes it several.
        pytest.param(
            "unnest_left_join",
            UNNESTED_TABLE,
            id="left-join-unnest",
        ),
        # A customer has a row for each paid order, and one without any.
        pytest.param(
            "lateral_left_many",
            {
                "customer_id": {
                    **CORRELATED,
                    "O.status": "filter",
                    "C.customer_id": "as_is filter",
                },
                "amount": {**CORRELATED, "O.status": "filter", "O.amount": "as_is"},
            },
            id="left-lateral-of-several-rows",
        ),
        pytest.param("keyless_cross_join", JOINED_STATUSES, id="cross-join-of-a-distinct"),
        pytest.param("keyless_left_join", JOINED_STATUSES, id="left-join-on-true"),
        pytest.param(
            "keyless_comma_join",
            {
                "status": {"O.status": "as_is group_by"},
                "name": {"O.status": "group_by", "C.name": "as_is"},
            },
            id="comma-join-of-a-grouped-cte",
        ),
        pytest.param(
            "lateral_left",
            {
                "customer_id": {"C.customer_id": "as_is"},
                "name": {"C.name": "as_is"},
                "last_amount": {**LATEST, **CORRELATED, "O.amount": "as_is"},
            },
            id="left-lateral",
        ),
    ],
)
def test_the_columns_that_choose_rows_are_parents_of_every_column(
    rows_names_root, rows_names_answers, model, expected
):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "ordered_only",
            {"order_id": {"O.order_id": "as_is"}, "amount": {"O.amount": "as_is"}},
            id="order-by-without-limit",
        ),
        # An aggregate without GROUP BY gives one row for every customer.
        pytest.param(
            "lateral_count",
            {
                "customer_id": {"C.customer_id": "as_is"},
                "name": {"C.name": "as_is"},
                "orders": CORRELATED,
            },
            id="lateral-of-one-row",
        ),
        # A count gives one row, whatever it counts: each customer stays once.
        pytest.param(
            "keyless_one_row",
            {"name": {"C.name": "as_is"}, "paid": {"O.status": "as_is filter"}},
            id="cross-join-of-one-row",
        ),
    ],
)
def test_what_keeps_every_row_chooses_none(rows_names_root, rows_names_answers, model, expected):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)


def test_a_struct_unnested_in_the_select_list_keeps_every_row(rows_names_answers):
    # It gives its fields as columns of the one row (which the answer cannot name yet: a record
    # says so); the struct's fields choose no row of the other columns.
    every_kind, _ = rows_names_answers
    col, _, _, _ = every_kind
    assert rows_names.links_into_model(col, "unnest_struct", "customer_id") == rows_names.expand(
        {"customer_id": {"C.customer_id": "as_is"}}
    )
