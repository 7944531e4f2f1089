"""Column lineage of output columns that the SQL leaves unnamed, which take the names the warehouse
gave them (the catalog's, by position) or a record, and of UNPIVOT in its SELECT form and DuckDB's
statement form: each model's columns are those of the table DuckDB built."""

import json
import shutil
from pathlib import Path

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage import parse_projects as projects
from tests.cli.lineage.parse_projects import (
    build_project,
    columns_under,
    edit_json,
    expand_links,
    fixture_project,
    links_into,
    links_of,
    name_columns,
    open_built,
)
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES

P = "model.lineage_names_unpivot."
ALIASES = {"O": P + "stg_orders.", "W": P + "sales_wide."}


@pytest.fixture(scope="module")
@starts_dbt
def built_root(tmp_path_factory):
    """The lineage_names_unpivot project, built once with its docs catalog."""
    return build_project(
        FIXTURES / "lineage_names_unpivot", tmp_path_factory.mktemp("names_unpivot")
    )


@pytest.fixture(scope="module")
def whole(built_root):
    return get_lineage(open_built(built_root), None)


def expand(expected):
    """{column: {"O.amount": kinds}} -> {(parent id, column): set of kinds}."""
    return expand_links(expected, ALIASES)


def columns_of(graph, model):
    return columns_under(graph, P + model + ".")


def table_columns(root, model):
    """The columns of the table DuckDB built, as the answer writes names: in lower case."""
    database = Path(root) / "lineage_names_unpivot.duckdb"
    return {name.lower() for name in projects.table_columns(database, model)}


def records_of(errors, model):
    return [(e.type.value, e.msg) for e in errors if e.node_id == P + model]


def assert_the_tables_columns(root, whole, model, expected):
    col, _, errors, _ = whole
    assert links_into(links_of(col), P + model + ".") == expand(expected)
    # Every node of the model is a column of its table, and every column of the table a node.
    assert columns_of(col, model) == table_columns(root, model)
    assert records_of(errors, model) == []
    assert "_col_" not in json.dumps(col)


# --- unnamed columns ------------------------------------------------------------------------------

CASE = (
    "case  when ((amount > 5)) then ('large') when ((amount > 3)) then ('medium') else 'small' end"
)


@pytest.mark.parametrize(
    "model, expected",
    [
        # The SQL library named both casts amount: one node for two columns, neither of them real.
        pytest.param(
            "cast_items",
            {
                "order_id": {"O.order_id": "as_is"},
                "cast(amount as integer)": {"O.amount": "transform"},
                "cast(amount as varchar)": {"O.amount": "transform"},
                "tax": {"O.tax": "transform"},
            },
            id="cast-and-double-colon-cast",
        ),
        # DuckDB keeps the quotes of a quoted column in the name it gives a call.
        pytest.param(
            "quoted_calls",
            {
                "order_id": {"O.order_id": "as_is"},
                'upper("name")': {"O.name": "transform"},
                'length("name")': {"O.name": "transform"},
            },
            id="calls-on-a-quoted-column",
        ),
        pytest.param(
            "literal_items",
            {"order_id": {"O.order_id": "as_is"}, "amount": {"O.amount": "transform"}},
            id="literals-beside-an-aliased-cast",
        ),
        pytest.param(
            "cast_first_branch",
            {
                "order_id": {"O.order_id": "as_is", "O.customer_id": "as_is"},
                "cast(amount as integer)": {"O.amount": "transform", "O.tax": "as_is"},
            },
            id="cast-in-the-first-branch-of-a-union",
        ),
        # Names that were right stay right.
        pytest.param(
            "named_as_before",
            {
                "order_id": {"O.order_id": "as_is"},
                "(amount * 2)": {"O.amount": "transform"},
                "coalesce(status, 'x')": {"O.status": "transform"},
                CASE: {"O.amount": "transform"},
            },
            id="arithmetic-coalesce-case",
        ),
        pytest.param(
            "counted",
            {
                "customer_id": {"O.customer_id": "as_is group_by"},
                "count_star()": {"O.customer_id": "group_by"},
                "sum(tax)": {"O.tax": "transform", "O.customer_id": "group_by"},
            },
            id="aggregates",
        ),
    ],
)
def test_unnamed_columns_take_the_names_the_warehouse_gave_them(built_root, whole, model, expected):
    assert_the_tables_columns(built_root, whole, model, expected)


CAST_ITEMS = (
    'column 2 (CAST("lineage_names_unpivot"."main"."stg_orders"."amount" AS INT)), '
    'column 3 (CAST("lineage_names_unpivot"."main"."stg_orders"."amount" AS TEXT))'
)


def reorder(catalog):
    """A catalog older than the SQL: tax stood where the first cast stands now."""
    columns = catalog["nodes"][P + "cast_items"]["columns"]
    columns["tax"]["index"], columns["CAST(amount AS INTEGER)"]["index"] = 2, 4


def forget(catalog):
    del catalog["nodes"][P + "cast_items"]


@pytest.mark.parametrize(
    "catalog, why",
    [
        pytest.param(
            reorder,
            "the catalog's name for column 2, 'tax', is that of another of its columns",
            id="catalog-names-another-column",
        ),
        pytest.param(forget, "the catalog does not list the model's columns", id="not-catalogued"),
    ],
)
def test_an_unnamed_column_whose_name_is_not_known_gives_a_record_and_no_node(
    built_root, tmp_path, catalog, why
):
    root = Path(shutil.copytree(built_root, tmp_path / "copy", symlinks=True))
    edit_json(root / "target/catalog.json", catalog)
    col, _, errors, _ = get_lineage(open_built(root), [P + "cast_items"], 0, 0)
    # The columns that have names keep their lineage; no node is renamed into another.
    assert links_into(links_of(col), P + "cast_items.") == expand(
        {"order_id": {"O.order_id": "as_is"}, "tax": {"O.tax": "transform"}}
    )
    assert not {"amount", "_col_1", "_col_2"} & columns_of(col, "cast_items")
    assert records_of(errors, "cast_items") == [
        ("OptimizeError", f"No name is known for the model's {CAST_ITEMS}: {why}")
    ]


# --- UNPIVOT --------------------------------------------------------------------------------------

KEPT = {"store": {"W.store": "as_is"}}
FIRST_QUARTER = {"W.jan": "transform", "W.feb": "transform", "W.mar": "transform"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param("unpivot_select", KEPT | {"revenue": FIRST_QUARTER}, id="select-form"),
        pytest.param("unpivot_statement", KEPT | {"revenue": FIRST_QUARTER}, id="statement"),
        # Without INTO the columns are called name and value.
        pytest.param(
            "unpivot_default_names",
            KEPT
            | {"mar": {"W.mar": "as_is"}, "value": {"W.jan": "transform", "W.feb": "transform"}},
            id="statement-without-into",
        ),
        pytest.param(
            "unpivot_statement_in_cte", {"revenue": FIRST_QUARTER}, id="statement-in-a-cte"
        ),
        # The CTE passes its columns on as they are; a CTE's kinds join those read through it.
        pytest.param(
            "unpivot_statement_after_with",
            KEPT | {"revenue": {"W.jan": "as_is transform", "W.feb": "as_is transform"}},
            id="statement-after-a-with-clause",
        ),
        # The kept column mar only filters; the name column reads no column of the table.
        pytest.param(
            "unpivot_in_cte",
            {
                "store": {"W.store": "as_is", "W.mar": "filter"},
                "month": {"W.mar": "filter"},
                "doubled": {"W.jan": "transform", "W.feb": "transform", "W.mar": "filter"},
            },
            id="select-form-in-a-cte-with-an-alias-in-its-in-list",
        ),
        pytest.param(
            "unpivot_subquery",
            KEPT | {"revenue": {"W.jan": "transform", "W.feb": "transform"}},
            id="over-a-subquery",
        ),
    ],
)
def test_unpivot_gives_the_columns_of_the_built_table(built_root, whole, model, expected):
    assert_the_tables_columns(built_root, whole, model, expected)


@pytest.mark.parametrize(
    "filters, expected",
    [
        pytest.param(["as_is"], KEPT, id="as-is"),
        pytest.param(["transform"], {"revenue": FIRST_QUARTER}, id="transform"),
    ],
)
def test_lineage_filters_apply_to_an_unpivots_columns(built_root, filters, expected):
    col, _, _, _ = get_lineage(open_built(built_root), [P + "unpivot_statement"], 0, 0, filters)
    assert links_into(links_of(col), P + "unpivot_statement.") == expand(expected)


def unfollowed(fault):
    return [("OptimizeError", f"UNPIVOT cannot be followed in main clause: {fault}.")]


NOT_COLUMNS = unfollowed("its IN list is not a list of columns")
# Qualification leaves the columns it makes unqualified.
AMBIGUOUS = [
    ("OptimizeError", f"Ambiguous column '{name}' in main clause. Please qualify this column.")
    for name in ("revenue", "month")
]


@pytest.mark.parametrize(
    "model, records",
    [
        pytest.param("unpivot_columns", NOT_COLUMNS, id="select-form-over-columns-expression"),
        pytest.param(
            "unpivot_statement_columns", NOT_COLUMNS, id="statement-over-columns-expression"
        ),
        pytest.param(
            "unpivot_two_values", unfollowed("it has more than one value column"), id="two-values"
        ),
        # The library expands a star over a join as if every column came out of the UNPIVOT.
        pytest.param(
            "unpivot_joined",
            AMBIGUOUS + unfollowed("its query joins it with another relation"),
            id="joined",
        ),
    ],
)
def test_an_unpivot_that_cannot_be_followed_gives_a_record_and_no_links(
    built_root, whole, model, records
):
    col, _, errors, _ = whole
    assert links_into(links_of(col), P + model + ".") == {}
    assert columns_of(col, model) == table_columns(built_root, model)
    assert records_of(errors, model) == records


SF = "model.shop_sf."
SF_MODEL = "target/compiled/shop_sf/models/marts/customer_totals.sql"


def test_snowflake_unpivot(tmp_path):
    project = fixture_project(
        tmp_path,
        "snowflake",
        catalog=name_columns(
            SF + "customer_totals", {"CUSTOMER_ID": 1, "STATUS": 2, "KIND": 3, "VAL": 4}
        ),
    )
    (tmp_path / "lineage_snowflake" / SF_MODEL).write_text(
        "select * from (select customer_id, status, order_id, amount\n"
        "from ANALYTICS.DBT_PROD.STG_ORDERS)\n"
        "unpivot (val for kind in (order_id, amount))\n"
    )
    col, _, errors, _ = get_lineage(project, [SF + "customer_totals"], 0, 0)
    stg = SF + "stg_orders."
    model = SF + "customer_totals."
    assert links_into(links_of(col), model) == {
        (stg + "customer_id", "customer_id"): {"as_is"},
        (stg + "status", "status"): {"as_is"},
        (stg + "order_id", "val"): {"transform"},
        (stg + "amount", "val"): {"transform"},
    }
    assert {n["id"] for n in col["nodes"] if n["id"].startswith(model)} == {
        model + name for name in ("customer_id", "status", "kind", "val")
    }
    assert errors == []
