"""The lineage_clauses_fields project: clauses that the SQL library reads as something else (GROUP
BY ALL, ORDER BY ALL, NATURAL JOIN, an aggregate's FILTER, QUALIFY over a named window) and values
read from part of a column (a struct's field, a PIVOT of an UNPIVOT's rows); each model's columns
are those of the table DuckDB built."""

from tests.cli.lineage.parse_projects import answer_assertion

P = "model.lineage_clauses_fields."
SEEDS = "seed.lineage_clauses_fields."
DATABASE = "lineage_clauses_fields.duckdb"
ALIASES = {
    "O": SEEDS + "raw_orders.",
    "C": SEEDS + "raw_customers.",
    "W": SEEDS + "raw_sales_wide.",
    "S": P + "struct_field_passed_on.",
    "R": P + "order_by_all.",
}

# The links into a model's columns are those expected ({column: {"O.status": "kinds"}}), its nodes
# are the columns of the table DuckDB built, and it has no record.
assert_the_answer = answer_assertion(P, DATABASE, ALIASES)
