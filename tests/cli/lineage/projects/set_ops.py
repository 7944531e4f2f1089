"""The lineage_set_ops project: set operations whose branches SQL matches by position, nested
queries in select items, and columns that the SQL leaves unnamed; and the same shapes in the
Snowflake and PostgreSQL fixtures."""

from pathlib import Path

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    copy_fixture,
    links_into,
    links_of,
    model_helpers,
    open_project,
    records_for,
    table_columns,
)

P = "model.lineage_set_ops."
VALUE = ["as_is", "transform"]
DATABASE = "lineage_set_ops.duckdb"
ALIASES = {"C": P + "stg_customers.", "O": P + "stg_orders."}


# expand: {column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)


def catalog_columns(root, model):
    return table_columns(Path(root) / DATABASE, model)


def records_of(errors, model):
    return records_for(errors, P + model)


SF = "model.shop_sf.stg_orders."
PG_ORDERS = "model.shop_pg.stg_orders."
PG_CUSTOMERS = "model.shop_pg.stg_customers."
# A model of each fixture to give other SQL: (dialect, its compiled file under the package, its id).
SF_TOTALS = ("snowflake", "models/marts/customer_totals.sql", "model.shop_sf.customer_totals")
PG_CUSTOMER_ORDERS = (
    "postgres",
    "models/marts/customer_orders.sql",
    "model.shop_pg.customer_orders",
)


def assert_the_shape_in_another_dialect(tmp_path, dialect, path, model, sql, expected):
    """A model of the Snowflake or PostgreSQL fixture with `sql` as its compiled SQL: the links into
    its columns are `expected`, and those of the value kinds when the filters ask for them."""
    root = copy_fixture(tmp_path, dialect)
    package = "shop_sf" if dialect == "snowflake" else "shop_pg"
    (root / "target/compiled" / package / path).write_text(sql)
    col, _, errors, _ = get_lineage(open_project(root, dialect), [model], 0, 0)
    assert links_into(links_of(col), model + ".") == expected
    assert errors == []
    col, _, _, _ = get_lineage(open_project(root, dialect), [model], 0, 0, VALUE)
    assert links_into(links_of(col), model + ".") == {
        edge: kinds & set(VALUE) for edge, kinds in expected.items() if kinds & set(VALUE)
    }
