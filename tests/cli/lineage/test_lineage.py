"""Column lineage builder: query sources, select-item edges and the column graph of a project."""

import ast
import shutil

import networkx as nx
import pytest
import sqlglot
from sqlglot import exp

from kestrovan.cli.lineage.lineage import (
    _column_text,
    _select_item_kind,
    add_sel_edge,
    find_characters_between_equal_and_parenthesis,
    get_lineage,
    lineage_select,
    union_helper,
)
from kestrovan.cli.lineage.parse import polyparse
from tests.cli.lineage.parse_projects import build_project, open_built
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES

KEEP = {"Select", "Alias", "Column", "Identifier", "DataType"}


def item_kind(item):
    words = find_characters_between_equal_and_parenthesis(repr(item))
    return "transform" if any(word not in KEEP for word in words) else "as_is"


def sources_of(tree, name_override=None):
    return [(name, node.sql()) for name, node in union_helper(tree, name_override)]


# --- splitting a query into sources ---------------------------------------------------------------

A, B, C = "SELECT a FROM t", "SELECT b FROM u", "SELECT c FROM v"


@pytest.mark.parametrize(
    "sql, expected",
    [
        pytest.param(A, [A], id="plain-query"),
        pytest.param(f"{A} UNION ALL {B}", [A, B], id="union-all"),
        pytest.param(f"{A} UNION {B}", [A, B], id="union"),
        pytest.param(f"{A} INTERSECT {B}", [A, B], id="intersect"),
        pytest.param(f"{A} EXCEPT {B}", [A, B], id="except"),
        # Left-nested ((A, B), C): the outer operation is met first and gives C.
        pytest.param(f"{A} UNION ALL {B} UNION ALL {C}", [C, A, B], id="left-nested"),
        # A set operation inside a subquery of a condition, a select item or a join condition,
        # or inside a lateral subquery, is that subquery's own: the query stays whole.
        pytest.param(
            f"SELECT x FROM w WHERE x IN ({B} UNION {C})",
            [f"SELECT x FROM w WHERE x IN ({B} UNION {C})"],
            id="union-in-where",
        ),
        pytest.param(
            f"SELECT ({B} UNION {C} LIMIT 1) AS y FROM w",
            [f"SELECT ({B} UNION {C} LIMIT 1) AS y FROM w"],
            id="union-in-select-item",
        ),
        pytest.param(
            f"SELECT w.x FROM w JOIN z ON w.x IN ({B} UNION {C})",
            [f"SELECT w.x FROM w JOIN z ON w.x IN ({B} UNION {C})"],
            id="union-in-join-condition",
        ),
        pytest.param(
            f"SELECT y.b FROM w CROSS JOIN LATERAL ({B} UNION ALL {C}) AS y",
            [f"SELECT y.b FROM w CROSS JOIN LATERAL ({B} UNION ALL {C}) AS y"],
            id="union-in-lateral",
        ),
        pytest.param(
            f"{A} UNION ALL SELECT x FROM w WHERE x IN ({B} UNION {C})",
            [A, f"SELECT x FROM w WHERE x IN ({B} UNION {C})"],
            id="branch-with-a-union-in-where",
        ),
        pytest.param(f"SELECT s.b FROM ({B} UNION ALL {C}) AS s", [B, C], id="union-in-from"),
        pytest.param(
            f"SELECT s.b FROM w JOIN ({B} UNION ALL {C}) AS s ON TRUE", [B, C], id="union-in-join"
        ),
        pytest.param(f"{A} UNION ALL {A}", [A], id="equal-branches"),
        # Branches in parentheses are the same queries.
        pytest.param(f"({A}) UNION ALL ({B})", [A, B], id="parenthesised-branches"),
        pytest.param(
            f"(({A}) UNION ALL ({B})) UNION ALL ({C})", [C, A, B], id="parenthesised-left-nested"
        ),
        pytest.param(
            f"({A}) UNION ALL (({B}) UNION ALL ({C}))", [A, B, C], id="parenthesised-right-nested"
        ),
    ],
)
def test_union_helper_splits_main_query(sql, expected):
    assert sources_of(sqlglot.parse_one(sql), "m") == [("m", s) for s in expected]


def test_union_helper_right_nested_set_operation():
    a, b, c = (sqlglot.parse_one(s) for s in (A, B, C))
    tree = exp.Union(
        this=a, expression=exp.Union(this=b, expression=c, distinct=False), distinct=False
    )
    assert sources_of(tree, "m") == [("m", A), ("m", B), ("m", C)]


def test_union_helper_returns_the_trees_own_nodes():
    plain = sqlglot.parse_one(A)
    assert union_helper(plain, "m")[0][1] is plain

    tree = sqlglot.parse_one(f"{A} UNION ALL {B}")
    (_, left), (_, right) = union_helper(tree, "m")
    assert left is tree.this and right is tree.expression


def test_union_helper_cte_sources_take_the_cte_name():
    tree = sqlglot.parse_one(f'WITH "Quoted" AS ({A}), c AS ({B} UNION ALL {C}) SELECT 1')
    first, second = tree.find_all(exp.CTE)
    ((name, body),) = union_helper(first)
    assert name == "Quoted" and body is first.this
    assert sources_of(second) == [("c", B), ("c", C)]
    parenthesised = sqlglot.parse_one(f"WITH c AS (({B}) UNION ALL ({C})) SELECT 1").find(exp.CTE)
    assert sources_of(parenthesised) == [("c", B), ("c", C)]


def test_union_helper_name_override():
    cte = sqlglot.parse_one(f"WITH c AS ({A}) SELECT 1").find(exp.CTE)
    # An empty override is a name like any other.
    assert sources_of(cte, "") == [("", A)]
    assert sources_of(cte, "other") == [("other", A)]
    assert sources_of(sqlglot.parse_one(A)) == [("", A)]


def test_union_helper_node_without_select_body():
    table = sqlglot.parse_one("SELECT 1 FROM t AS x").find(exp.Table)
    ((name, node),) = union_helper(table)
    assert name == "x" and node is table


# --- isolating a select item ---------------------------------------------------------------------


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


# --- the select-item kind ------------------------------------------------------------------------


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


# --- adding edges --------------------------------------------------------------------------------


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


# --- the column graph of a project ---------------------------------------------------------------

P = "model.lineage_kinds."
BASE = P + "base."
LABELS = "seed.lineage_kinds.raw_labels."
DIRECT_MODELS = ["m_filter", "m_group", "m_qualify", "m_join", "m_window", "m_items"]

# Every link into the directly analysed models with no filter: (upstream, downstream) -> kinds.
FULL = {
    (BASE + "id", P + "m_filter.id"): {"as_is"},
    (BASE + "amount", P + "m_filter.amount"): {"as_is"},
    (BASE + "flag", P + "m_filter.id"): {"filter"},
    (BASE + "flag", P + "m_filter.amount"): {"filter"},
    (BASE + "grp", P + "m_group.grp"): {"as_is", "group_by"},
    (BASE + "grp", P + "m_group.total"): {"group_by"},
    (BASE + "amount", P + "m_group.total"): {"transform"},
    (BASE + "price", P + "m_group.grp"): {"having"},
    (BASE + "price", P + "m_group.total"): {"having"},
    (BASE + "id", P + "m_qualify.id"): {"as_is"},
    (BASE + "label", P + "m_qualify.label"): {"as_is"},
    (BASE + "grp", P + "m_qualify.id"): {"qualify"},
    (BASE + "ts", P + "m_qualify.id"): {"qualify"},
    (BASE + "grp", P + "m_qualify.label"): {"qualify"},
    (BASE + "ts", P + "m_qualify.label"): {"qualify"},
    (BASE + "id", P + "m_join.id"): {"as_is", "join_key"},
    (LABELS + "item_id", P + "m_join.id"): {"join_key"},
    (BASE + "id", P + "m_join.label_text"): {"join_key"},
    (LABELS + "item_id", P + "m_join.label_text"): {"join_key"},
    (LABELS + "label", P + "m_join.label_text"): {"as_is"},
    (BASE + "id", P + "m_window.id"): {"as_is"},
    # The partition and order columns come from the named window.
    (BASE + "amount", P + "m_window.running"): {"transform"},
    (BASE + "grp", P + "m_window.running"): {"transform"},
    (BASE + "ts", P + "m_window.running"): {"transform"},
    (BASE + "id", P + "m_items.id"): {"as_is", "join_key"},
    (BASE + "amount", P + "m_items.amount_int"): {"transform"},
    (BASE + "price", P + "m_items.price_plus"): {"transform"},
    (BASE + "label", P + "m_items.label_or_grp"): {"transform"},
    (BASE + "grp", P + "m_items.label_or_grp"): {"transform"},
    (P + "odd_names.sum(x)", P + "m_items.odd_amount"): {"transform"},
    **{
        (up, P + "m_items." + col): {"join_key"}
        for up in (BASE + "id", P + "odd_names.id")
        for col in ("amount_int", "price_plus", "label_or_grp", "odd_amount")
    },
    (P + "odd_names.id", P + "m_items.id"): {"join_key"},
}


@pytest.fixture(scope="module")
@starts_dbt
def kinds_root(tmp_path_factory):
    """The lineage_kinds project, built once, with its docs catalog."""
    return build_project(FIXTURES / "lineage_kinds", tmp_path_factory.mktemp("kinds"))


def open_project(root):
    return open_built(root)


def lineage(root, ids, *args):
    return get_lineage(open_project(root), ids, *args)


def links_of(graph):
    out = {}
    for link in graph["links"]:
        key = (link["source"], link["target"])
        assert key not in out
        assert len(link["ntype"]) == len(set(link["ntype"]))
        out[key] = set(link["ntype"])
    return out


def nodes_of(graph):
    return {node["id"] for node in graph["nodes"]}


def into(links, models):
    prefixes = tuple(P + m + "." for m in models)
    return {k: v for k, v in links.items() if k[1].startswith(prefixes)}


def test_edge_kinds_of_each_clause(kinds_root):
    col, table, errors, paths = lineage(kinds_root, [P + m for m in DIRECT_MODELS])
    assert errors == []
    assert into(links_of(col), DIRECT_MODELS) == FULL
    assert set(col) == {"directed", "multigraph", "graph", "nodes", "links"}
    assert all(list(link) == ["ntype", "source", "target"] for link in col["links"])
    assert {(link["source"], link["target"]) for link in table["links"]} == {
        (P + "base", P + m) for m in DIRECT_MODELS
    } | {
        (P + "odd_names", P + "m_items"),
        ("seed.lineage_kinds.raw_labels", P + "m_join"),
        (P + "base", P + "odd_names"),
    }
    assert paths[P + "m_window"] == "models/m_window.sql"
    assert paths["seed.lineage_kinds.raw_labels"] == "seeds/raw_labels.csv"
    assert set(paths) == nodes_of(table)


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
    expected = {k: v & enabled for k, v in FULL.items() if v & enabled}
    given = list(filters)
    col, _, _, _ = lineage(kinds_root, [P + m for m in DIRECT_MODELS], 0, 1, given)
    assert into(links_of(col), DIRECT_MODELS) == expected
    assert given == filters


def test_self_referencing_output_name_makes_a_transform(kinds_root):
    col, _, _, _ = lineage(kinds_root, [P + "odd_names"])
    assert into(links_of(col), ["odd_names"]) == {
        (BASE + "id", P + "odd_names.id"): {"as_is"},
        # The quoted output name "sum(x)" reads as a function call in the item's debug form.
        (BASE + "amount", P + "odd_names.sum(x)"): {"transform"},
    }


def test_cte_chain_collapses_with_merged_kinds(kinds_root):
    col, _, errors, _ = lineage(kinds_root, [P + "m_chain"])
    assert errors == []
    assert into(links_of(col), ["m_chain"]) == {
        (BASE + "id", P + "m_chain.id"): {"as_is"},
        # Passed through by c2, computed by c1.
        (BASE + "amount", P + "m_chain.doubled"): {"as_is", "transform"},
    }
    assert not [n for n in nodes_of(col) if n.startswith(("c1.", "c2."))]

    col, _, _, _ = lineage(kinds_root, [P + "m_chain"], 0, 1, ["as_is"])
    assert into(links_of(col), ["m_chain"]) == {(BASE + "id", P + "m_chain.id"): {"as_is"}}


def test_a_recursive_ctes_own_columns_are_a_fixpoint_not_a_cycle(kinds_root):
    # The recursive CTE swaps its two columns at each step: each reads the other, and both read
    # base.id through the anchor.
    expected = {
        (BASE + "id", P + "m_cycle.a"): {"as_is"},
        (BASE + "id", P + "m_cycle.c"): {"as_is"},
    }
    for filters in ([], ["as_is", "transform"]):
        col, _, errors, _ = lineage(kinds_root, [P + "m_cycle"], 0, 1, filters)
        assert errors == []
        assert into(links_of(col), ["m_cycle"]) == expected
        assert not [n for n in nodes_of(col) if n.startswith("r.")]


# Two CTEs that read each other: the recursive CTE's branch reads s, which reads it.
MUTUAL = (
    'with recursive r as (select b.id as a, 0 as n from "lineage_kinds"."main"."base" as b\n'
    "  union all select s.x as a, r.n + 1 as n from r join s on s.x = r.a where r.n < 2),\n"
    "s as (select distinct r.a as x from r)\n"
    "select r.a, s.x as c from r cross join s\n"
)


def test_cte_column_cycle_is_reported_and_skipped(kinds_root, tmp_path):
    root = tmp_path / "kinds"
    shutil.copytree(kinds_root, root)
    (root / "target/compiled/lineage_kinds/models/m_cycle.sql").write_text(MUTUAL)
    project = open_project(root)
    expected_sql = polyparse(project, [P + "m_cycle"], 0, 1, True)[0]
    placeholder = "lineage_kinds_____main_____m_cycle"

    col, _, errors, _ = lineage(root, [P + "m_cycle", P + "m_filter"])
    assert len(errors) == 1
    record = errors[0].to_dict()
    assert record["type"] == "CycleError"
    # Named by the model's unique id, never by its placeholder.
    assert record["node_id"] == P + "m_cycle"
    assert record["msg"].startswith("Cycle detected: [(")
    # A cycle through two CTEs is no fixpoint of one recursive CTE: it keeps its record.
    cycle = ast.literal_eval(record["msg"][len("Cycle detected: ") :])
    assert sorted(cycle) == [("r.a", "s.x"), ("s.x", "r.a")]
    # The model's optimised SQL, with the relation it reads named as dbt names it.
    assert record["context"]["sql"] == expected_sql[placeholder].replace(
        '"lineage_kinds_____main_____base"', '"lineage_kinds"."main"."base"'
    )
    assert "_____" not in record["context"]["sql"]

    links = links_of(col)
    assert not [k for k in links if k[1].startswith(P + "m_cycle.")]
    assert not [n for n in nodes_of(col) if n.startswith(("r.", "s."))]
    # Its catalog columns stay, unlinked; the other model is analysed as usual.
    assert {P + "m_cycle.a", P + "m_cycle.c"} <= nodes_of(col)
    assert into(links, ["m_filter"]) == into(FULL, ["m_filter"])

    # Cycle records follow the analysis's records.
    _, _, errors, _ = lineage(root, None)
    records = [(e.to_dict()["type"], e.node_id) for e in errors]
    assert records[-1] == ("CycleError", P + "m_cycle")
    assert sorted(records[:-1]) == [
        ("FileNotFoundError", "seed.lineage_kinds.raw_items"),
        ("FileNotFoundError", "seed.lineage_kinds.raw_labels"),
    ]


def test_catalog_only_columns(kinds_root):
    col, table, _, _ = lineage(kinds_root, [P + "m_filter"])
    nodes = nodes_of(col)
    linked = {end for key in links_of(col) for end in key}
    assert {BASE + c for c in ("grp", "price", "ts", "label", "unused_col")} <= nodes - linked
    # A column whose name holds a full stop is never a node.
    assert not [n for n in nodes if "has.dot" in n]
    # The model's parent's parent is no context node.
    assert not [n for n in nodes if n.startswith("seed.lineage_kinds.raw_items.")]
    assert nodes_of(table) == {P + "m_filter", P + "base"}
    assert all(n == n.rsplit(".", 1)[0] + "." + n.rsplit(".", 1)[1].lower() for n in nodes)


def test_default_depths_reach_the_dependants(kinds_root):
    col, table, _, paths = lineage(kinds_root, [P + "base"])
    links = links_of(col)
    assert links[("seed.lineage_kinds.raw_items.unused_col", BASE + "unused_col")] == {"as_is"}
    assert into(links, ["m_filter"]) == into(FULL, ["m_filter"])
    assert {P + m for m in ("m_filter", "m_chain", "odd_names", "m_items")} <= nodes_of(table)
    assert "seed.lineage_kinds.raw_items" in paths

    col, table, _, _ = lineage(kinds_root, [P + "base"], 0, 0)
    assert not into(links_of(col), DIRECT_MODELS)
    assert nodes_of(table) == {P + "base", "seed.lineage_kinds.raw_items"}


@pytest.mark.parametrize("ids", [[], ["model.lineage_kinds.nope", "test.lineage_kinds.x"]])
def test_unknown_ids_give_empty_graphs(kinds_root, ids):
    col, table, errors, paths = lineage(kinds_root, ids)
    for graph in (col, table):
        assert graph == {
            "directed": True,
            "multigraph": False,
            "graph": {},
            "nodes": [],
            "links": [],
        }
    assert dict(paths) == {}
    # Each id left out is named.
    assert [(e.node_id, e.to_dict()["type"], e.msg) for e in errors] == [
        (i, "FileNotFoundError", f"Node not found in the model graph: {i}") for i in ids
    ]


def test_every_model_without_ids(kinds_root):
    col, table, errors, _ = lineage(kinds_root, None)
    records = [e.to_dict() for e in errors]
    # Seeds are selected too and have no compiled SQL.
    assert sorted((r["type"], r["node_id"]) for r in records) == [
        ("FileNotFoundError", "seed.lineage_kinds.raw_items"),
        ("FileNotFoundError", "seed.lineage_kinds.raw_labels"),
    ]
    links = links_of(col)
    assert into(links, DIRECT_MODELS) == FULL
    assert into(links, ["m_cycle"]) == {
        (BASE + "id", P + "m_cycle.a"): {"as_is"},
        (BASE + "id", P + "m_cycle.c"): {"as_is"},
    }
    assert "seed.lineage_kinds.raw_items" in nodes_of(table)


def test_model_without_usable_sql_adds_only_catalog_columns(kinds_root, tmp_path):
    root = tmp_path / "kinds"
    shutil.copytree(kinds_root, root)
    compiled = root / "target" / "compiled" / "lineage_kinds" / "models" / "m_filter.sql"
    assert compiled.exists()
    compiled.write_text("select from where (")

    col, _, errors, _ = lineage(root, [P + "m_filter", P + "m_group"])
    assert len(errors) == 1
    assert not into(links_of(col), ["m_filter"])
    assert {P + "m_filter.id", P + "m_filter.amount"} <= nodes_of(col)
    assert into(links_of(col), ["m_group"]) == into(FULL, ["m_group"])


# --- the text of a column reference --------------------------------------------------------------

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
    for column in columns:
        if dialect:
            expected = column.sql(dialect=dialect, comments=False).replace('"', "")
        else:
            expected = column.sql().replace('"', "")
        assert _column_text(column, dialect) == expected, repr(column)
