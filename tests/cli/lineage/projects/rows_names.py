"""The lineage_rows_names project: what chooses the rows a query keeps besides its clauses (the
other side of an EXCEPT or INTERSECT, an ORDER BY that a LIMIT cuts, DISTINCT and DISTINCT ON, a
lateral subquery, an unnested list, the groups of a PIVOT), what a count of the rows of a CTE or
derived table depends on, and the names that a star or a column sees (a UNION BY NAME read by
name, an EXCLUDE list naming a join key); each model's columns are those of the table DuckDB
built."""

from tests.cli.lineage.parse_projects import (
    answer_assertion,
    expand_links,
    links_into,
    links_of,
)

P = "model.lineage_rows_names."
SEEDS = "seed.lineage_rows_names."
DATABASE = "lineage_rows_names.duckdb"
ALIASES = {
    "C": SEEDS + "raw_customers.",
    "B": SEEDS + "raw_blocked.",
    "O": SEEDS + "raw_orders.",
    "Y": SEEDS + "raw_payments.",
    "S": SEEDS + "raw_sales.",
}

# The links into a model's columns are those expected ({column: {"O.status": "kinds"}}), its nodes
# are the columns of the table DuckDB built, and it has no record.
assert_the_answer = answer_assertion(P, DATABASE, ALIASES)


def expand(expected):
    """{column: {"O.status": "kinds"}} -> {(parent id, column): set of kinds}."""
    return expand_links(expected, ALIASES)


def links_into_model(col, model, column=None):
    """The links into a model's columns (or into one of them), as `expand` writes them."""
    links = links_into(links_of(col), P + model + ".")
    return {edge: kinds for edge, kinds in links.items() if column in (None, edge[1])}
