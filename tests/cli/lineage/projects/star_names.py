"""The lineage_star_names project: stars over derived tables and CTEs whose columns the SQL leaves
unnamed, branches whose width only the warehouse knows, and recursive CTEs inside a derived table
beside their twins at the top; each model's columns are those of the table DuckDB built."""

from tests.cli.lineage.parse_projects import built_model_helpers, model_helpers

P = "model.lineage_star_names."
DATABASE = "lineage_star_names.duckdb"
SEEDS = "seed.lineage_star_names."
ALIASES = {"O": SEEDS + "raw_orders.", "M": SEEDS + "raw_members.", "S": SEEDS + "raw_sales."}

# expand: {column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)
