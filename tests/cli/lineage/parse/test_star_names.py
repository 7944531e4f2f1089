"""Columns that a star passes on from a derived table or CTE whose SQL leaves them unnamed: the
model's nodes are the columns of the table the warehouse built (the catalog's names, by position),
whatever stars the query goes through; the SQL itself stays as written."""

import json
import shutil
from pathlib import Path

import duckdb
import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    edit_json,
    links_into,
    links_of,
    open_built,
)
from tests.cli.lineage.projects import star_names

WHOLE = {
    "order_id": {"O.order_id": "as_is"},
    "CAST(amount AS INTEGER)": {"O.amount": "transform"},
    "upper(status)": {"O.status": "transform"},
}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param("star_over_derived", WHOLE, id="derived-table"),
        pytest.param("star_over_cte", WHOLE, id="cte"),
        # A string literal is named after its text, accents and case kept; it reads no column.
        pytest.param(
            "star_chain",
            {
                "order_id": {"O.order_id": "as_is"},
                "CAST(amount AS VARCHAR)": {"O.amount": "transform"},
                "status": {"O.status": "as_is"},
                "name": {"M.name": "as_is"},
            },
            id="two-stars-the-second-qualified-beside-a-join",
        ),
        # The first branch names the columns; the derived table's kinds join the star's.
        pytest.param(
            "star_over_union",
            {
                "order_id": {"O.order_id": "as_is", "O.customer_id": "as_is"},
                "CAST(amount AS INTEGER)": {"O.amount": "as_is transform"},
            },
            id="derived-table-of-a-union",
        ),
        # The library would give both amounts one name, and one node.
        pytest.param(
            "star_over_join",
            {
                "order_id": {"O.order_id": "as_is"},
                "CAST(amount AS INTEGER)": {"O.amount": "transform"},
                "id": {"O.order_id": "as_is"},
                "amount": {"O.amount": "as_is"},
            },
            id="a-join-of-two-derived-tables",
        ),
        # A column list names the derived table's columns: the warehouse keeps those names.
        pytest.param(
            "star_column_names",
            {"id": {"O.order_id": "as_is"}, "whole": {"O.amount": "transform"}},
            id="derived-table-with-a-column-list",
        ),
    ],
)
def test_a_star_passes_on_the_warehouses_names(
    star_names_root, star_names_answers, model, expected
):
    every, value = star_names_answers
    col, _, errors, _ = value
    # The value kinds: what each column holds.
    assert links_into(links_of(col), star_names.P + model + ".") == star_names.expand(expected)
    for col, _, errors, _ in (every, value):
        # Every node of the model is a column of its table, and every column of the table a node.
        assert star_names.columns_of(col, model) == star_names.table_columns(star_names_root, model)
        assert star_names.records_of(errors, model) == []
        assert "_col_" not in json.dumps(col)


def test_the_columns_a_star_passes_on_hold_what_their_names_say(star_names_root):
    with duckdb.connect(str(star_names_root / star_names.DATABASE), read_only=True) as con:

        def rows(sql):
            return con.execute(sql).fetchall()

        assert rows(
            'select "CAST(amount AS VARCHAR)", "\'Café\'" from star_chain order by order_id'
        ) == rows("select cast(amount as varchar), 'Café' from raw_orders order by order_id")
        assert rows('select "CAST(amount AS INTEGER)" from star_over_cte order by 1') == rows(
            "select amount::integer from raw_orders order by 1"
        )


RAW_ORDERS = '"lineage_star_names"."main"."raw_orders"'
UNNAMED = f'column 2 (CAST({RAW_ORDERS}."amount" AS INT)), column 3 (UPPER({RAW_ORDERS}."status"))'


def swap(catalog):
    """A catalog older than the SQL: order_id stood where the cast stands now."""
    columns = catalog["nodes"][star_names.P + "star_over_derived"]["columns"]
    columns["order_id"]["index"], columns["CAST(amount AS INTEGER)"]["index"] = 2, 1


def forget(catalog):
    del catalog["nodes"][star_names.P + "star_over_derived"]


@pytest.mark.parametrize(
    "catalog, why",
    [
        pytest.param(
            swap,
            "the catalog's name for column 2, 'order_id', is that of another of its columns",
            id="catalog-names-another-column",
        ),
        pytest.param(forget, "the catalog does not list the model's columns", id="not-catalogued"),
    ],
)
def test_a_column_a_star_passes_on_whose_name_is_not_known_gives_a_record_and_no_node(
    star_names_root, tmp_path, catalog, why
):
    root = Path(shutil.copytree(star_names_root, tmp_path / "copy", symlinks=True))
    edit_json(root / "target/catalog.json", catalog)
    model = star_names.P + "star_over_derived"
    col, _, errors, _ = get_lineage(open_built(root), [model], 0, 0)
    # The columns that have names keep their lineage; no node is renamed into another.
    assert links_into(links_of(col), model + ".") == star_names.expand(
        {"order_id": {"O.order_id": "as_is"}}
    )
    assert "amount" not in star_names.columns_of(col, "star_over_derived")
    assert star_names.records_of(errors, "star_over_derived") == [
        ("OptimizeError", f"No name is known for the model's {UNNAMED}: {why}")
    ]
    assert "_col_" not in json.dumps(col)
