"""The lineage_recursive_widths project: recursive CTEs, and set operations whose branches have
different widths; a copy of it whose model `rewritten` has other SQL."""

import shutil
from pathlib import Path

from tests.cli.lineage import parse_projects as projects

P = "model.lineage_recursive_widths."
VALUE = ["as_is", "transform"]
ALIASES = {"M": P + "stg_members.", "O": P + "stg_orders."}
EVERY = "as_is filter join_key transform"


def expand(expected):
    """{column: {"M.name": kinds}} -> {(parent id, column): set of kinds}."""
    return projects.expand_links(expected, ALIASES)


def model_columns(graph, table_root, model):
    """The model's columns in the answer and in the table that DuckDB built for it."""
    database = Path(table_root) / "lineage_recursive_widths.duckdb"
    return projects.columns_under(graph, P + model + "."), projects.table_columns(database, model)


def rewritten(rw_root, tmp_path, sql):
    """A copy of the built project whose model `rewritten` has `sql` as its compiled SQL."""
    root = Path(shutil.copytree(rw_root, tmp_path / "recursive_widths", symlinks=True))
    (root / "target/compiled/lineage_recursive_widths/models/rewritten.sql").write_text(sql)
    return root
