"""The lineage_clauses_fields project: clauses that the SQL library reads as something else (GROUP
BY ALL, NATURAL JOIN, an aggregate's FILTER, QUALIFY over a named window) and values read from part
of a column (a struct's field, a PIVOT of an UNPIVOT's rows); each model's columns are those of the
table DuckDB built."""

from tests.cli.lineage.parse_projects import (
    built_model_helpers,
    links_into,
    links_of,
    model_helpers,
)

P = "model.lineage_clauses_fields."
SEEDS = "seed.lineage_clauses_fields."
DATABASE = "lineage_clauses_fields.duckdb"
ALIASES = {
    "O": SEEDS + "raw_orders.",
    "C": SEEDS + "raw_customers.",
    "W": SEEDS + "raw_sales_wide.",
    "S": P + "struct_field_passed_on.",
}

# expand: {column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, lower-cased; records_of: (type, message) of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def assert_the_answer(root, answer, model, expected):
    """The links into the model's columns are `expected`, its nodes are the columns of the table
    DuckDB built, and it has no record."""
    col, _, errors, _ = answer
    assert links_into(links_of(col), P + model + ".") == expand(expected)
    assert columns_of(col, model) == table_columns(root, model)
    assert records_of(errors, model) == []
