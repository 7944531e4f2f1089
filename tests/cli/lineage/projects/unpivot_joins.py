"""The lineage_unpivot_joins project: UNPIVOT in a CTE or a derived table that the outer query joins
(the optimiser merges it into that query) or reads alone, and named arguments of a call; each
model's columns are those of the table DuckDB built."""

from tests.cli.lineage.parse_projects import (
    built_model_helpers,
    links_into,
    links_of,
    model_helpers,
)

P = "model.lineage_unpivot_joins."
SEEDS = "seed.lineage_unpivot_joins."
DATABASE = "lineage_unpivot_joins.duckdb"
ALIASES = {"W": SEEDS + "raw_sales_wide.", "S": SEEDS + "raw_stores.", "O": SEEDS + "raw_orders."}

# expand: {column: {"W.store": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def links_of_model(whole, model):
    col, _, _, _ = whole
    return links_into(links_of(col), P + model + ".")
