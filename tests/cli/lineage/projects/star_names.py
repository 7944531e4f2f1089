"""The lineage_star_names project: stars over derived tables and CTEs whose columns the SQL leaves
unnamed, branches whose width only the warehouse knows, and recursive CTEs inside a derived table
beside their twins at the top; each model's columns are those of the table DuckDB built."""

from pathlib import Path

from tests.cli.lineage import parse_projects as projects
from tests.cli.lineage.parse_projects import model_helpers

P = "model.lineage_star_names."
DATABASE = "lineage_star_names.duckdb"
SEEDS = "seed.lineage_star_names."
ALIASES = {"O": SEEDS + "raw_orders.", "M": SEEDS + "raw_members.", "S": SEEDS + "raw_sales."}

# expand: {column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)


def table_columns(root, model):
    """The columns of the table DuckDB built, as the answer writes names: in lower case."""
    return {name.lower() for name in projects.table_columns(Path(root) / DATABASE, model)}


def records_of(errors, model):
    return [(e.type.value, e.msg) for e in errors if e.node_id == P + model]
