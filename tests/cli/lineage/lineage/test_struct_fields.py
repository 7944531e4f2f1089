"""A field read from a struct that the model builds reads that field's expression alone: from a
struct literal in place, and from the column of a CTE or derived table that built it, also one
that another CTE passes on. A field of a parent model's struct column reads that column."""

import pytest

from tests.cli.lineage.projects import clauses_fields


@pytest.mark.parametrize(
    "model, expected",
    [
        # The optimiser puts the derived table's struct literal in place of its column.
        pytest.param(
            "struct_field",
            {"a": {"C.customer_id": "as_is"}, "name": {"C.name": "as_is"}},
            id="literal-of-a-derived-table",
        ),
        pytest.param(
            "struct_field_cte",
            {"customer_id": {"C.customer_id": "as_is"}, "city": {"C.city": "as_is"}},
            id="struct-pack-of-a-cte",
        ),
        # Aggregates keep the derived table a query of its own.
        pytest.param(
            "struct_field_grouped",
            {
                "first_id": {"C.customer_id": "as_is transform"},
                "last_name": {"C.name": "as_is transform"},
            },
            id="column-of-a-grouped-derived-table",
        ),
        # Read twice, the CTE stays; its fields are read as s.c, s['n'] and struct_extract.
        pytest.param(
            "struct_field_joined",
            {
                "customer_id": {"C.customer_id": "as_is join_key"},
                "city": {"C.city": "as_is", "C.customer_id": "as_is join_key"},
                "name": {"C.name": "as_is", "C.customer_id": "as_is join_key"},
                "same_name": {"C.name": "as_is", "C.customer_id": "as_is join_key"},
            },
            id="column-of-a-cte-read-twice",
        ),
        # The struct read whole reads every field.
        pytest.param(
            "struct_field_passed_on",
            {
                "name": {"C.name": "as_is", "C.customer_id": "filter"},
                "city": {"C.city": "as_is", "C.customer_id": "filter"},
                "whole": {"C.name": "transform", "C.city": "transform", "C.customer_id": "filter"},
            },
            id="passed-on-by-another-cte",
        ),
        # The parent's struct is a column of its table: its fields are not known here.
        pytest.param(
            "struct_field_of_a_parent",
            {"name": {"S.whole": "transform"}, "city": {"S.whole": "transform"}},
            id="column-of-a-parent-model",
        ),
    ],
)
def test_a_struct_field_reads_that_field_alone(
    clauses_fields_root, clauses_fields_answers, model, expected
):
    every_kind, _ = clauses_fields_answers
    clauses_fields.assert_the_answer(clauses_fields_root, every_kind, model, expected)
