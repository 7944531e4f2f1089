"""The lineage_records project: models that the analysis cannot follow whole or used to fail on
(SQL that DuckDB refuses, a PIVOT without an IN list in a derived table, files named in the SQL),
a snapshot and a model reading it, and expressions nested 900 levels deep or chained 650 and 900
terms long; each model's columns are those of the table DuckDB built."""

from tests.cli.lineage.parse_projects import (
    built_model_helpers,
    links_into,
    links_of,
    model_helpers,
)

P = "model.lineage_records."
SEEDS = "seed.lineage_records."
SNAPSHOT = "snapshot.lineage_records.customers_snapshot"
DATABASE = "lineage_records.duckdb"
ALIASES = {"O": SEEDS + "raw_orders.", "C": SEEDS + "raw_customers.", "S": SNAPSHOT + "."}
# Models whose expressions nest deep or chain long.
DEEP = ["nested_parentheses", "nested_calls", "long_sum", "long_or"]

# expand: {column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def links_of_model(answer, model):
    col, _, _, _ = answer
    return links_into(links_of(col), P + model + ".")
