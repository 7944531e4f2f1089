"""The branches of EXCEPT and INTERSECT: a row of the result remains where the other side holds its
values (for EXCEPT's right side, where it does not), so what each side's items read chooses the
rows of every column, and the right side of an EXCEPT gives no values at all. The branches of a
UNION without ALL: equal rows become one, so what each side's items read groups every column."""

import pytest

from tests.cli.lineage.projects import rows_names

# Customers and blocked customers, made one where they are equal.
GROUPED = {
    "C.customer_id": "group_by",
    "C.name": "group_by",
    "B.customer_id": "group_by",
    "B.name": "group_by",
}

# Customers compared with blocked customers on both columns.
COMPARED = {
    "C.customer_id": "filter",
    "C.name": "filter",
    "B.customer_id": "filter",
    "B.name": "filter",
}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "except_pairs",
            {
                "customer_id": {**COMPARED, "C.customer_id": "as_is filter"},
                "name": {**COMPARED, "C.name": "as_is filter"},
            },
            id="except",
        ),
        # Each value of the result is a value of both sides.
        pytest.param(
            "intersect_pairs",
            {
                "customer_id": {
                    **COMPARED,
                    "C.customer_id": "as_is filter",
                    "B.customer_id": "as_is filter",
                },
                "name": {**COMPARED, "C.name": "as_is filter", "B.name": "as_is filter"},
            },
            id="intersect",
        ),
        # A column that the right side reads through a CTE only removes rows there too.
        pytest.param(
            "except_through_cte",
            {"customer_id": {"C.customer_id": "as_is filter", "B.customer_id": "filter"}},
            id="right-side-reads-a-cte",
        ),
        # The right side's WHERE chooses the rows it removes; its literal reads nothing.
        pytest.param(
            "except_filtered_right",
            {
                "customer_id": {
                    "C.customer_id": "as_is filter",
                    "C.city": "filter",
                    "B.customer_id": "filter",
                    "B.name": "filter",
                },
                "city": {
                    "C.customer_id": "filter",
                    "C.city": "as_is filter",
                    "B.customer_id": "filter",
                    "B.name": "filter",
                },
            },
            id="except-all-with-a-where-on-the-right",
        ),
        # A column whose name holds a double quote chooses rows under its own name.
        pytest.param(
            "except_quote_in_name",
            {
                'id"x': {**COMPARED, "C.customer_id": "as_is filter"},
                "name": {**COMPARED, "C.name": "as_is filter"},
            },
            id="a-name-holding-a-double-quote",
        ),
        pytest.param(
            "union_pairs",
            {
                "customer_id": {
                    **GROUPED,
                    "C.customer_id": "as_is group_by",
                    "B.customer_id": "as_is group_by",
                },
                "name": {**GROUPED, "C.name": "as_is group_by", "B.name": "as_is group_by"},
            },
            id="union",
        ),
        # The column that only the later side gives is made one with the others.
        pytest.param(
            "union_by_name_pairs",
            {
                column: {
                    "O.order_id": "group_by",
                    "O.amount": "group_by",
                    "Y.order_id": "group_by",
                    "Y.method": "group_by",
                    **own,
                }
                for column, own in {
                    "order_id": {"O.order_id": "as_is group_by", "Y.order_id": "as_is group_by"},
                    "amount": {"O.amount": "as_is group_by"},
                    "method": {"Y.method": "as_is group_by"},
                }.items()
            },
            id="union-by-name",
        ),
        # With ALL, nothing is made one.
        pytest.param(
            "by_name_derived_column",
            {
                "order_id": {"O.order_id": "as_is", "Y.order_id": "as_is"},
                "method": {"Y.method": "as_is"},
            },
            id="union-all",
        ),
    ],
)
def test_each_side_chooses_the_rows_of_every_column(
    rows_names_root, rows_names_answers, model, expected
):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)


@pytest.mark.parametrize(
    "model, expected",
    [
        ("except_pairs", {"customer_id": {"C.customer_id": "as_is"}, "name": {"C.name": "as_is"}}),
        ("except_through_cte", {"customer_id": {"C.customer_id": "as_is"}}),
    ],
)
def test_the_right_side_of_an_except_gives_no_value(
    rows_names_root, rows_names_answers, model, expected
):
    _, value_only = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, value_only, model, expected)
