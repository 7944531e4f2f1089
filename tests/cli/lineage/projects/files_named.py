"""The lineage_files_named project: models that read CSV files with `read_csv` (alone, joined with a
seed, in a CTE, at a path with capitals, a file with only a header); each model's columns are
those of the table DuckDB built."""

from tests.cli.lineage.parse_projects import (
    built_model_helpers,
    links_into,
    links_of,
    model_helpers,
)

P = "model.lineage_files_named."
DATABASE = "lineage_files_named.duckdb"
ALIASES = {"O": "seed.lineage_files_named.raw_orders."}

# expand: {column: {"O.amount": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def links_of_model(col, model):
    return links_into(links_of(col), P + model + ".")


JOINED = {"O.customer_id": "join_key"}

# Each model's links: a file's columns have no parents in the project (its column only joined),
# and the model's other columns keep theirs.
EXPECTED = {
    "file_alone": {"id": {}, "region": {}},
    "file_joined": {
        "order_id": {"O.order_id": "as_is", **JOINED},
        "amount": {"O.amount": "as_is", **JOINED},
        "region": JOINED,
    },
    "file_in_cte": {
        "order_id": {"O.order_id": "as_is", "O.status": "filter", **JOINED},
        "region": {"O.status": "filter", **JOINED},
    },
    "path_with_capitals": {"order_id": {"O.order_id": "as_is", **JOINED}, "city": JOINED},
    "header_only": {
        "order_id": {"O.order_id": "as_is", **JOINED},
        "status": {"O.status": "as_is", **JOINED},
        "note": JOINED,
    },
}
