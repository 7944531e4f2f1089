"""The lineage_duckdb_names project: columns that DuckDB renames (one name twice, in the model's
output or in a CTE or derived table it reads) or names after their text (a cast beside a column of
the same name, through stars), COLUMNS(...) under a name of its own, a name that holds a double
quote, and the variables of list comprehensions and lambdas; each model's columns are those of
the table DuckDB built."""

from tests.cli.lineage.parse_projects import (
    built_model_helpers,
    links_into,
    links_of,
    model_helpers,
)

P = "model.lineage_duckdb_names."
SEEDS = "seed.lineage_duckdb_names."
DATABASE = "lineage_duckdb_names.duckdb"
ALIASES = {"O": SEEDS + "raw_orders.", "C": SEEDS + "raw_customers.", "Q": P + "quote_in_name."}

# expand: {column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def links_of_model(answer, model):
    col, _, _, _ = answer
    return links_into(links_of(col), P + model + ".")


def check_model(root, answers, model, expected):
    """The model's links with the value kinds are `expected` ({column: {"O.status": "kinds"}});
    in both answers (every kind, the value kinds) its nodes are the columns of its table and it has
    no record."""
    _, value = answers
    assert links_of_model(value, model) == expand(expected)
    for col, _, errors, _ in answers:
        assert columns_of(col, model) == table_columns(root, model)
        assert records_of(errors, model) == []
