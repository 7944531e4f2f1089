"""A star's EXCLUDE list that names the key of a join USING it (or of a NATURAL JOIN) leaves the key
out, as the warehouse does; the key still joins every column."""

import pytest

from tests.cli.lineage.projects import rows_names

ON_CUSTOMER = {"O.customer_id": "join_key", "C.customer_id": "join_key"}


def passed(parent, *columns):
    """Each column passed on from the parent's column of its name, joined on customer_id."""
    return {column: {**ON_CUSTOMER, f"{parent}.{column}": "as_is"} for column in columns}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "exclude_join_key",
            passed("O", "order_id", "ordered_on", "amount", "status") | passed("C", "name", "city"),
            id="star",
        ),
        pytest.param(
            "exclude_join_key_qualified",
            passed("O", "order_id", "amount", "status") | passed("C", "name"),
            id="star-of-one-side",
        ),
        pytest.param(
            "exclude_natural_key",
            passed("O", "order_id", "ordered_on", "amount", "status") | passed("C", "name"),
            id="natural-join",
        ),
    ],
)
def test_an_excluded_join_key_is_no_column(rows_names_root, rows_names_answers, model, expected):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)


def test_a_join_key_the_list_does_not_name_stays(rows_names_root, rows_names_answers):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(
        rows_names_root,
        every_kind,
        "exclude_other_column",
        passed("O", "order_id", "amount")
        | passed("C", "name")
        | {
            "customer_id": {
                "O.customer_id": "join_key transform",
                "C.customer_id": "join_key transform",
            }
        },
    )
