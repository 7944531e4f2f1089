"""A count of rows (`count(*)`, `count(1)`, in a scalar subquery too, in a query with or without
FROM) over a CTE or derived table that DISTINCT, GROUP BY or HAVING shapes: the columns that choose
and group the rows it counts, through every CTE on the way, are its parents, only to choose rows."""

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import open_built
from tests.cli.lineage.projects import rows_names

# The distinct customers with a paid order.
PAYERS = {"O.customer_id": "group_by", "O.status": "filter"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param("count_distinct_derived", {"payers": PAYERS}, id="distinct-derived-table"),
        # HAVING count(*) reads no column: the grouping key alone chooses the groups.
        pytest.param(
            "count_grouped_cte",
            {"busy": {"O.customer_id": "group_by"}},
            id="group-by-having-cte",
        ),
        # Counts in scalar subqueries without FROM, one of them over a join of two CTEs.
        pytest.param(
            "count_funnel",
            {
                "payers": PAYERS,
                "openers": PAYERS,
                "both_ways": {
                    "O.customer_id": "group_by join_key",
                    "O.status": "filter join_key",
                },
            },
            id="funnel",
        ),
        pytest.param(
            "count_beside_rows",
            {"name": {"C.name": "as_is"}, "payers": PAYERS},
            id="scalar-subquery-beside-rows",
        ),
        # The daily rows' filter and grouping choose the regular customers' groups in turn.
        pytest.param(
            "count_two_levels",
            {
                "regulars": {
                    "O.customer_id": "group_by",
                    "O.ordered_on": "group_by",
                    "O.amount": "filter group_by",
                }
            },
            id="two-levels-of-ctes",
        ),
        pytest.param(
            "count_window",
            {
                "customer_id": {"O.customer_id": "as_is group_by", "O.status": "as_is group_by"},
                "statuses": {
                    "O.customer_id": "as_is group_by transform",
                    "O.status": "group_by transform",
                },
            },
            id="window-count-over-a-distinct-cte",
        ),
        # Nothing chooses the rows of a relation read as it stands.
        pytest.param(
            "count_of_model",
            {"total": {"O.amount": "transform"}},
            id="count-of-a-model",
        ),
    ],
)
def test_a_count_of_rows_reads_what_chooses_them(
    rows_names_root, rows_names_answers, model, expected
):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)


@pytest.mark.parametrize(
    "filters, expected",
    [
        pytest.param(["filter"], {"O.status": "filter"}, id="filter"),
        pytest.param(["group_by"], {"O.customer_id": "group_by"}, id="group-by"),
        # A count of rows holds no value of what it counts.
        pytest.param(["as_is", "transform"], {}, id="value-kinds"),
    ],
)
def test_the_lineage_filters_choose_among_a_counts_parents(rows_names_root, filters, expected):
    col, _, errors, _ = get_lineage(
        open_built(rows_names_root), [rows_names.P + "count_funnel"], 0, 0, filters
    )
    assert errors == []
    assert rows_names.links_into_model(col, "count_funnel", "payers") == rows_names.expand(
        {"payers": expected}
    )
