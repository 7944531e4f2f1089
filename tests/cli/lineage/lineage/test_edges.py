"""Edge kinds and column styles: a select item isolated, its kind (a column passed through or
something computed), the lineage filter words, edges added to a model's column graph, and a
column reference written as a node name."""

import re

import networkx as nx
import pytest
import sqlglot
from sqlglot import exp

from kestrovan.cli.lineage.lineage import (
    _column_text,
    _select_item_kind,
    add_sel_edge,
    find_characters_between_equal_and_parenthesis,
    lineage_select,
)
from tests.cli.lineage.projects import duckdb_names, kinds

KEEP = {"Select", "Alias", "Column", "Identifier", "DataType"}


def item_kind(item):
    words = find_characters_between_equal_and_parenthesis(repr(item))
    return "transform" if any(word not in KEEP for word in words) else "as_is"


A, B, C = "SELECT a FROM t", "SELECT b FROM u", "SELECT c FROM v"


def test_lineage_select_walk_meets_every_item():
    query = sqlglot.parse_one("SELECT t.a, t.b AS c, t.d + 1 AS e FROM t")
    items = query.expressions
    met = []
    for sel in items:
        result = lineage_select(query, sel)
        assert result is query
        assert result.expressions[0] is sel and len(result.expressions) == 1
        met.append(sel.sql())
    assert met == ["t.a", "t.b AS c", "t.d + 1 AS e"]
    assert [e.sql() for e in query.expressions] == ["t.d + 1 AS e"]
    assert query.sql() == "SELECT t.d + 1 AS e FROM t"


def test_lineage_select_on_other_nodes():
    union = sqlglot.parse_one(f"{A} UNION {B}")
    assert lineage_select(union, None) is union.expression
    subquery = sqlglot.parse_one(f"SELECT * FROM ({A}) AS s").find(exp.Subquery)
    assert lineage_select(subquery, None) is None
    cte = sqlglot.parse_one(f"WITH c AS ({A}) SELECT 1").find(exp.CTE)
    assert lineage_select(cte, None) is None


@pytest.mark.parametrize(
    "text, words",
    [
        ("Alias(this=Column(this=Identifier(this=a)))", ["Alias", "Column", "Identifier"]),
        ("Column(this=Identifier(this=sum(a), quoted=True))", ["Column", "Identifier", "sum"]),
        ("Identifier(this=sum (a), quoted=True)", ["Identifier"]),
        ("Cast(this=Column(), to=DataType(this=Type.INT))", ["Cast", "Column", "DataType"]),
        ("", []),
        ("no parenthesis here", []),
        ("a b(c)", []),
    ],
)
def test_word_scan(text, words):
    assert find_characters_between_equal_and_parenthesis(text) == words


@pytest.mark.parametrize(
    "item, kind",
    [
        ("t.a AS a", "as_is"),
        ("t.a", "as_is"),
        ("CAST(t.a AS INT) AS a", "transform"),
        ("t.a + 1 AS b", "transform"),
        ("COALESCE(t.a, t.b) AS c", "transform"),
        ("1 AS one", "transform"),
        ("CASE WHEN t.a THEN t.b END AS d", "transform"),
        ('t."sum(a)" AS x', "transform"),
        ('t."sum(a)"', "transform"),
        ('t."sum (a)" AS x', "as_is"),
    ],
)
def test_select_item_kind_rule(item, kind):
    node = sqlglot.parse_one(f"SELECT {item} FROM t").expressions[0]
    assert item_kind(node) == kind


KIND_ITEMS = [
    "t.a",
    "t.a AS a",
    'a."b(c" AS d',
    'a."b (c" AS d',
    "'x(y' AS s",
    "'x (y' AS s",
    "'a=b(c' AS s",
    "CAST(t.a AS DECIMAL(10, 2)) AS a",
    "CAST(t.a AS STRUCT<x INT>) AS a",
    "t.a::INT AS a",
    "SUM(t.a) OVER (PARTITION BY t.b ORDER BY t.c) AS s",
    "ARRAY[t.a, t.b] AS l",
    "t.a /* note(x) */ AS a",
    "t.a IN (1, 2) AS f",
    "(SELECT MAX(u.x) FROM u WHERE u.k = t.k) AS m",
    "CASE WHEN t.a THEN 'p(q' END AS c",
    't.a AS "x=y(z"',
]


@pytest.mark.parametrize("text", KIND_ITEMS)
def test_select_item_kind_walk_agrees_with_the_debug_form(text):
    node = sqlglot.parse_one(f"SELECT {text} FROM t", read="duckdb").expressions[0]
    assert _select_item_kind(node) == item_kind(node)


def test_select_item_kind_walk_on_every_item_of_the_example(kinds_root):
    col = 0
    for sql_file in (kinds_root / "target" / "compiled").rglob("*.sql"):
        tree = sqlglot.parse_one(sql_file.read_text(), read="duckdb")
        for select in tree.find_all(exp.Select):
            for node in select.expressions:
                assert _select_item_kind(node) == item_kind(node), node.sql()
                col += 1
    assert col > 20


def item(sql, read=None):
    return sqlglot.parse_one(f"SELECT {sql} FROM t", read=read).expressions[0]


def test_add_sel_edge_adds_and_merges_kinds():
    g = nx.DiGraph()
    sel = item("t.a AS b")
    kinds = ["as_is"]
    add_sel_edge(g, "m", sel, "t.a", kinds)
    assert list(g.edges) == [("m.b", "t.a")]
    # The attribute is the list handed in.
    assert g.edges["m.b", "t.a"]["ntype"] is kinds

    add_sel_edge(g, "m", sel, "t.a", ["filter"])
    assert sorted(g.edges["m.b", "t.a"]["ntype"]) == ["as_is", "filter"]
    add_sel_edge(g, "m", sel, "t.a", ["filter"])
    assert sorted(g.edges["m.b", "t.a"]["ntype"]) == ["as_is", "filter"]
    assert list(g.edges) == [("m.b", "t.a")]


def test_add_sel_edge_never_adds_a_self_loop():
    g = nx.DiGraph()
    add_sel_edge(g, "m", item("m.b AS b"), "m.b", ["as_is"])
    assert g.number_of_nodes() == 0 and g.number_of_edges() == 0


def test_add_sel_edge_names():
    g = nx.DiGraph()
    add_sel_edge(g, '"my"', item('t.a AS "x""y"'), '"t".a', ["as_is"])
    # Quotes go from the from-node name only; the caller owns the to-node name.
    assert list(g.edges) == [("my.xy", '"t".a')]

    g = nx.DiGraph()
    add_sel_edge(g, "`m`", exp.alias_(exp.column("a", "t"), "`q`"), "t.a", ["as_is"])
    assert list(g.edges) == [("`m`.`q`", "t.a")]

    g = nx.DiGraph()
    add_sel_edge(g, "m", item("t.a"), "t.a", ["as_is"])
    assert list(g.edges) == [("m.a", "t.a")]


ENABLES = {
    "as_is": {"as_is"},
    "transform": {"transform"},
    "filter": {"filter", "having", "qualify"},
    "group_by": {"group_by"},
    "join_key": {"join_key"},
}


@pytest.mark.parametrize(
    "filters",
    [
        ["as_is"],
        ["transform"],
        ["filter"],
        ["group_by"],
        ["join_key"],
        ["having"],
        ["qualify"],
        ["having", "qualify"],
        ["no_such_kind"],
        ["as_is", "no_such_kind"],
        ["filter", "join_key"],
        ["as_is", "transform"],
    ],
    ids=lambda f: "+".join(f),
)
def test_lineage_filters(kinds_root, filters):
    enabled = set().union(*(ENABLES.get(word, set()) for word in filters))
    expected = {k: v & enabled for k, v in kinds.FULL.items() if v & enabled}
    given = list(filters)
    col, _, _, _ = kinds.lineage(
        kinds_root, [kinds.P + m for m in kinds.DIRECT_MODELS], 0, 1, given
    )
    assert kinds.into(kinds.links_of(col), kinds.DIRECT_MODELS) == expected
    assert given == filters


def test_self_referencing_output_name_makes_a_transform(kinds_root):
    col, _, _, _ = kinds.lineage(kinds_root, [kinds.P + "odd_names"])
    assert kinds.into(kinds.links_of(col), ["odd_names"]) == {
        (kinds.BASE + "id", kinds.P + "odd_names.id"): {"as_is"},
        # The quoted output name "sum(x)" reads as a function call in the item's debug form.
        (kinds.BASE + "amount", kinds.P + "odd_names.sum(x)"): {"transform"},
    }


DIALECTS = ["duckdb", "postgres", "redshift", "snowflake", "bigquery", "databricks"]


def parsed_column(sql, dialect):
    return sqlglot.parse_one(f"SELECT {sql} FROM t", read=dialect).find(exp.Column)


def odd_columns():
    """Column references whose rendering quotes, escapes or keeps something."""
    ident = exp.to_identifier
    return [
        exp.column("amount", "orders"),
        exp.column("select", "order", quoted=True),
        exp.column(ident("from"), ident("group")),
        exp.column(ident('a"b', quoted=True), ident('t""', quoted=True)),
        exp.column(ident("1st", quoted=False), ident("2nd", quoted=True)),
        exp.column(ident("préféré", quoted=True), ident("名字", quoted=False)),
        exp.column(ident("x", quoted=True), ident("t", quoted=True), ident("s"), ident("db")),
        exp.Column(this=exp.Star(), table=ident("t")),
        exp.Column(this=exp.Star()),
        # A qualifier set as plain text, as the lineage builder sets table names.
        exp.Column(this=ident("id"), table="db_____main_____orders"),
        exp.Column(this=ident("id"), table=" spaced "),
        exp.Column(this=ident(" id ", quoted=False)),
        exp.Column(this=ident("back`tick", quoted=True), table=ident("Mixed", quoted=True)),
        exp.Column(this=ident("a"), table=ident("t"), join_mark=True),
    ]


@pytest.mark.parametrize("dialect", [""] + DIALECTS)
def test_column_text_from_parts_equals_the_rendered_text(dialect):
    columns = odd_columns()
    commented = exp.column("c", "t")
    commented.comments = ["note"]
    columns.append(commented)
    for sql in ('"Weird Name"."select"', "t.`1col`", "o.amount", "x.*"):
        try:
            column = parsed_column(sql, dialect or None)
        except sqlglot.errors.ParseError:
            continue
        if column is not None:  # a string literal in some dialects
            columns.append(column)
    double_quotes = dialect not in ("bigquery", "databricks")
    for column in columns:
        if dialect:
            rendered = column.sql(dialect=dialect, comments=False)
        else:
            rendered = column.sql()
        # The quotes that quote identifiers go; a name's own double quote stays.
        expected = unquoted(rendered) if double_quotes else rendered.replace('"', "")
        assert _column_text(column, dialect) == expected, repr(column)


def unquoted(sql):
    return re.sub(r'"((?:[^"]|"")*)"', lambda quoted: quoted[1].replace('""', '"'), sql)


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "quote_in_name",
            {'x"y': {"O.order_id": "as_is"}, "amount": {"O.amount": "as_is"}},
            id="a-column-named-with-a-quote",
        ),
        pytest.param(
            "reads_quote_in_name",
            {"z": {'Q.x"y': "as_is"}, "amount": {"Q.amount": "as_is"}},
            id="a-model-reading-it",
        ),
    ],
)
def test_a_name_holding_a_double_quote_is_the_columns_own(
    duckdb_names_root, duckdb_names_answers, model, expected
):
    # `"x""y"` is the column x"y: its node is that column, never one named xy.
    duckdb_names.check_model(duckdb_names_root, duckdb_names_answers, model, expected)
