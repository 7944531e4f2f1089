"""What the tests of the shapes' source files share: the Snowflake fixture's model, its lineage
for SQL of a test's own, and the links expected of the lineage_pivot_star project's models."""

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    copy_fixture,
    edit_json,
    links_into,
    links_of,
    open_project,
)
from tests.cli.lineage.projects import pivot_star

SF = "model.shop_sf."
SF_MODEL = "target/compiled/shop_sf/models/marts/customer_totals.sql"

AS_IS = {"as_is"}
TRANSFORM = {"transform"}


def into(col, model):
    return links_into(links_of(col), pivot_star.P + model + ".")


def passed(source, *columns):
    return {(source + column, column): AS_IS for column in columns}


def pivoted(columns, reads):
    return {(read, column): TRANSFORM for column in columns for read in reads}


def read_by_every_column(links, kind, source, *keys):
    """`links` with each of `keys`, columns of `source`, a parent of every column as `kind`."""
    out = {edge: set(kinds) for edge, kinds in links.items()}
    for column in {column for _, column in links}:
        for key in keys:
            out.setdefault((source + key, column), set()).add(kind)
    return out


def grouped(links, source, *keys):
    """`links` with each of `keys`, columns of `source`, a grouping key of every column."""
    return read_by_every_column(links, "group_by", source, *keys)


SF_STG = SF + "stg_orders."


def snowflake_lineage(tmp_path, sql, catalog=None):
    root = copy_fixture(tmp_path, "snowflake")
    (root / SF_MODEL).write_text(sql)
    if catalog:
        edit_json(root / "target/catalog.json", catalog)
    col, _, errors, _ = get_lineage(open_project(root, "snowflake"), [SF + "customer_totals"], 0, 0)
    return links_into(links_of(col), SF + "customer_totals."), col, errors
