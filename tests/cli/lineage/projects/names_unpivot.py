"""The lineage_names_unpivot project: output columns that the SQL leaves unnamed, and UNPIVOT in its
SELECT form and DuckDB's statement form; each model's columns are those of the table DuckDB
built."""

import json

from tests.cli.lineage.parse_projects import (
    built_model_helpers,
    links_into,
    links_of,
    model_helpers,
)

P = "model.lineage_names_unpivot."
DATABASE = "lineage_names_unpivot.duckdb"
ALIASES = {"O": P + "stg_orders.", "W": P + "sales_wide."}


# expand: {column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def assert_the_tables_columns(root, whole, model, expected):
    col, _, errors, _ = whole
    assert links_into(links_of(col), P + model + ".") == expand(expected)
    # Every node of the model is a column of its table, and every column of the table a node.
    assert columns_of(col, model) == table_columns(root, model)
    assert records_of(errors, model) == []
    assert "_col_" not in json.dumps(col)


def links_of_model(col, model):
    """The links into a model's columns: (parent id, column) -> set of kinds."""
    return links_into(links_of(col), P + model + ".")
