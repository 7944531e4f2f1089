"""Columns read only inside a subquery that chooses rows (IN, NOT IN, EXISTS, NOT EXISTS, a scalar
comparison in a WHERE or HAVING clause or a join condition) filter the model's columns and pass on
no value, also when the optimiser would turn the subquery into a join or lift what it reads into
CTEs; each model checked against the table DuckDB built."""

import pytest

from tests.cli.lineage.built_projects import VALUE
from tests.cli.lineage.projects import subquery_filters as sf


@pytest.mark.parametrize("model", sorted(sf.EXPECTED))
def test_a_column_read_only_to_choose_rows_filters_every_column(
    subquery_filters_root, subquery_filters_answers, model
):
    (col, _, errors, _), _ = subquery_filters_answers
    expected = sf.EXPECTED[model]
    assert sf.links_of_model(col, model) == sf.expand(expected)
    # Every column of the table DuckDB built is a node, and only those.
    assert set(expected) == sf.table_columns(subquery_filters_root, model)
    assert sf.columns_of(col, model) == set(expected)
    assert sf.records_of(errors, model) == []
    # The mark that a kind came from a subquery alone stays inside the analysis.
    assert all(list(link) == ["ntype", "source", "target"] for link in col["links"])


def value_kinds_of(model):
    return {
        edge: kinds & set(VALUE)
        for edge, kinds in sf.expand(sf.EXPECTED[model]).items()
        if kinds & set(VALUE)
    }


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(model, value_kinds_of(model), id=model)
        for model in ("in_list", "exists_correlated", "join_on_scalar", "in_list_of_derived")
    ]
    + [
        # The select item's subquery sums a column of the CTE, whose own WHERE clause makes no
        # edge of a value kind.
        pytest.param(
            "in_list_of_shared_cte",
            sf.expand(
                {
                    "id": {"C.id": "as_is"},
                    "name": {"C.name": "as_is"},
                    "paid_total": {"O.amount": "as_is transform"},
                }
            ),
            id="in_list_of_shared_cte",
        )
    ],
)
def test_the_value_kinds_alone_leave_out_every_subquery_read(
    subquery_filters_answers, model, expected
):
    _, (col, _, errors, _) = subquery_filters_answers
    assert sf.links_of_model(col, model) == expected
    assert sf.records_of(errors, model) == []
