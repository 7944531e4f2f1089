"""The lineage_text_positions project: models whose comments, string literals and quoted names
hold accented letters, CJK and emoji (four bytes in UTF-8) before and inside the shapes whose text
the analysis cuts, each beside its ASCII twin; each model's columns are those of the table DuckDB
built."""

from tests.cli.lineage.parse_projects import built_model_helpers, model_helpers

P = "model.lineage_text_positions."
DATABASE = "lineage_text_positions.duckdb"
ALIASES = {"W": "seed.lineage_text_positions.raw_sales_wide."}

# The names of the seed raw_ventés, as its ASCII twin raw_sales_wide writes them.
INTL = {"raw_ventés": "raw_sales_wide", "région": "region", "fév": "feb", "3月😀": "mar"}

# expand: {column: {"W.jan": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def as_ascii(name, names):
    """A node name with each of its dotted parts written as the ASCII twin writes it."""
    return ".".join(names.get(part, part) for part in name.split("."))
