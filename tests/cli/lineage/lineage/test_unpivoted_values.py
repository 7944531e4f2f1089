"""A PIVOT of an UNPIVOT's rows: each pivoted column reads the column unpivoted under the name it
pivots, never every unpivoted column."""

import pytest

from tests.cli.lineage.projects import clauses_fields

# The PIVOT groups by store, which the CTEs pass on: through them its kinds join the chain's.
BY_STORE = {"W.store": "as_is group_by"}
# Rows of stores other than 'north', grouped by store.
NOT_NORTH = {"W.store": "as_is filter group_by transform"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "pivot_of_unpivot",
            {
                "store": BY_STORE,
                "q1": {**BY_STORE, "W.q1": "transform"},
                "q2": {**BY_STORE, "W.q2": "transform"},
                "q3": {**BY_STORE, "W.q3": "transform"},
            },
            id="quarters-of-a-cte",
        ),
        # Names given in the UNPIVOT and in the PIVOT, two aggregates, a CTE with a filter between
        # them, and a name that no column was unpivoted under (a column of NULLs).
        pytest.param(
            "pivot_of_unpivot_chain",
            {
                "store": {"W.store": "as_is filter group_by"},
                "first_total": {**NOT_NORTH, "W.q1": "transform"},
                "first_top": {**NOT_NORTH, "W.q1": "transform"},
                "second_total": {**NOT_NORTH, "W.q2": "transform"},
                "second_top": {**NOT_NORTH, "W.q2": "transform"},
                "q9_total": NOT_NORTH,
                "q9_top": NOT_NORTH,
            },
            id="named-through-a-filtering-cte",
        ),
        pytest.param(
            "pivot_of_unpivot_derived",
            {
                "store": BY_STORE,
                "q1": {"W.store": "group_by", "W.q1": "transform"},
                "q3": {"W.store": "group_by", "W.q3": "transform"},
            },
            id="quarters-of-a-derived-table",
        ),
    ],
)
def test_a_pivoted_column_reads_its_own_unpivoted_column(
    clauses_fields_root, clauses_fields_answers, model, expected
):
    every_kind, _ = clauses_fields_answers
    clauses_fields.assert_the_answer(clauses_fields_root, every_kind, model, expected)
