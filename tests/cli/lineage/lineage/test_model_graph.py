"""One model's column graph: its query split into sources (set operations inside subqueries stay
whole), CTE-level columns collapsed with the kinds met on the way, a recursive CTE's references to
its own columns taken as a fixpoint, a cycle through other CTEs reported as a record with real
relation names, and the SQL library's warnings kept quiet while a model is analysed."""

import ast
import json
import shutil
from pathlib import Path

import pytest
import sqlglot
from sqlglot import exp

from kestrovan.cli.lineage.lineage import get_lineage, union_helper
from kestrovan.cli.lineage.parse import polyparse
from tests.cli.lineage import parse_projects as projects
from tests.cli.lineage.parse_projects import links_into, links_of, open_built, records_for
from tests.cli.lineage.projects import (
    faults,
    kinds,
    nested,
    recursive_widths,
    shapes,
    star_names,
)
from tests.helpers import one_json_line, project_options, run_cli


def sources_of(tree, name_override=None):
    return [(name, node.sql()) for name, node in union_helper(tree, name_override)]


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


def test_cte_chain_collapses_with_merged_kinds(kinds_root):
    col, _, errors, _ = kinds.lineage(kinds_root, [kinds.P + "m_chain"])
    assert errors == []
    # Both CTEs say DISTINCT: each groups its rows by both of its columns, and the kinds of the
    # steps join along the chain.
    assert kinds.into(kinds.links_of(col), ["m_chain"]) == {
        (kinds.BASE + "id", kinds.P + "m_chain.id"): {"as_is", "group_by"},
        (kinds.BASE + "amount", kinds.P + "m_chain.id"): {"as_is", "group_by"},
        # Passed through by c2, computed by c1.
        (kinds.BASE + "amount", kinds.P + "m_chain.doubled"): {"as_is", "group_by", "transform"},
        (kinds.BASE + "id", kinds.P + "m_chain.doubled"): {"as_is", "group_by", "transform"},
    }
    assert not [n for n in kinds.nodes_of(col) if n.startswith(("c1.", "c2."))]

    col, _, _, _ = kinds.lineage(kinds_root, [kinds.P + "m_chain"], 0, 1, ["as_is"])
    assert kinds.into(kinds.links_of(col), ["m_chain"]) == {
        (kinds.BASE + "id", kinds.P + "m_chain.id"): {"as_is"}
    }


def test_a_recursive_ctes_own_columns_are_a_fixpoint_not_a_cycle(kinds_root):
    # The recursive CTE swaps its two columns at each step: each reads the other, and both read
    # base.id through the anchor.
    expected = {
        (kinds.BASE + "id", kinds.P + "m_cycle.a"): {"as_is"},
        (kinds.BASE + "id", kinds.P + "m_cycle.c"): {"as_is"},
    }
    for filters in ([], ["as_is", "transform"]):
        col, _, errors, _ = kinds.lineage(kinds_root, [kinds.P + "m_cycle"], 0, 1, filters)
        assert errors == []
        assert kinds.into(kinds.links_of(col), ["m_cycle"]) == expected
        assert not [n for n in kinds.nodes_of(col) if n.startswith("r.")]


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
    project = kinds.open_project(root)
    expected_sql = polyparse(project, [kinds.P + "m_cycle"], 0, 1, True)[0]
    placeholder = "lineage_kinds_____main_____m_cycle"

    col, _, errors, _ = kinds.lineage(root, [kinds.P + "m_cycle", kinds.P + "m_filter"])
    assert len(errors) == 1
    record = errors[0].to_dict()
    assert record["type"] == "CycleError"
    # Named by the model's unique id, never by its placeholder.
    assert record["node_id"] == kinds.P + "m_cycle"
    assert record["msg"].startswith("Cycle detected: [(")
    # A cycle through two CTEs is no fixpoint of one recursive CTE: it keeps its record.
    cycle = ast.literal_eval(record["msg"][len("Cycle detected: ") :])
    assert sorted(cycle) == [("r.a", "s.x"), ("s.x", "r.a")]
    # The model's optimised SQL, with the relation it reads named as dbt names it.
    assert record["context"]["sql"] == expected_sql[placeholder].replace(
        '"lineage_kinds_____main_____base"', '"lineage_kinds"."main"."base"'
    )
    assert "_____" not in record["context"]["sql"]

    links = kinds.links_of(col)
    assert not [k for k in links if k[1].startswith(kinds.P + "m_cycle.")]
    assert not [n for n in kinds.nodes_of(col) if n.startswith(("r.", "s."))]
    # Its catalog columns stay, unlinked; the other model is analysed as usual.
    assert {kinds.P + "m_cycle.a", kinds.P + "m_cycle.c"} <= kinds.nodes_of(col)
    assert kinds.into(links, ["m_filter"]) == kinds.into(kinds.FULL, ["m_filter"])

    # Cycle records follow the analysis's records.
    _, _, errors, _ = kinds.lineage(root, None)
    records = [(e.to_dict()["type"], e.node_id) for e in errors]
    assert records[-1] == ("CycleError", kinds.P + "m_cycle")
    assert sorted(records[:-1]) == [
        ("FileNotFoundError", "seed.lineage_kinds.raw_items"),
        ("FileNotFoundError", "seed.lineage_kinds.raw_labels"),
    ]


READ_IN_SUBQUERY = {
    (nested.CUSTOMERS + "customer_id", "filter"),
    (nested.EVENTS + "customer_id", "filter"),
}


@pytest.mark.parametrize(
    "model, items, clause",
    [
        pytest.param(
            "union_in_where",
            {(nested.EVENTS + "id", "id"): {"as_is"}, (nested.EVENTS + "amount", "amt"): {"as_is"}},
            READ_IN_SUBQUERY,
            id="where-subquery",
        ),
        pytest.param(
            "union_in_join",
            {
                (nested.EVENTS + "id", "id"): {"as_is"},
                (nested.CUSTOMERS + "code", "code"): {"as_is"},
            },
            # The join condition's own columns are its keys; those its subquery reads filter.
            READ_IN_SUBQUERY
            | {
                (nested.CUSTOMERS + "customer_id", "join_key"),
                (nested.EVENTS + "customer_id", "join_key"),
            },
            id="join-condition",
        ),
        pytest.param(
            "union_in_exists",
            {
                (nested.EVENTS + "id", "id"): {"as_is"},
                (nested.EVENTS + "amount", "amount"): {"as_is"},
            },
            READ_IN_SUBQUERY | {(nested.EVENTS + "id", "filter")},
            id="correlated-branches",
        ),
    ],
)
def test_a_set_operation_in_a_subquery_is_not_a_branch_of_the_model(
    nested_whole, model, items, clause
):
    col, _, errors, _ = nested_whole
    links = nested.into(links_of(col), model)
    outputs = {column for _, column in items}
    # The model's own columns only, each from the columns its select item reads, and every
    # column of the subquery's branches as the clause uses them.
    assert nested.columns_of(col, model) == outputs
    select_items = {edge: kinds - {"filter", "join_key"} for edge, kinds in links.items()}
    assert {edge: kinds for edge, kinds in select_items.items() if kinds} == items
    for column in outputs:
        used = {
            (source, kind)
            for (source, target), kinds in links.items()
            if target == column
            for kind in kinds
            if kind in ("filter", "join_key")
        }
        assert used == clause
    assert nested.records_of(errors, model) == []


def test_the_library_logger_is_quiet_only_while_the_analysis_runs(nested_root, caplog):
    import logging

    library = logging.getLogger("sqlglot")
    with caplog.at_level(logging.WARNING, logger="sqlglot"):
        get_lineage(open_built(nested_root), [nested.P + "pivoted"], 0, 0)
        assert caplog.records == []
        library.warning("after the analysis")
    assert [record.getMessage() for record in caplog.records] == ["after the analysis"]


TREE_EVERY = {
    "M.customer_id": recursive_widths.EVERY,
    "M.referrer_customer_id": recursive_widths.EVERY,
}


@pytest.mark.parametrize(
    "model, every, value",
    [
        pytest.param(
            "referral_tree",
            {c: TREE_EVERY for c in ("current_member_id", "referrer_customer_id", "depth")},
            {
                "current_member_id": {"M.customer_id": "as_is"},
                "referrer_customer_id": {"M.referrer_customer_id": "as_is"},
            },
            id="join-on-one-own-column-filter-on-another",
        ),
        pytest.param(
            "referral_path",
            {
                "current_member_id": TREE_EVERY,
                # The name reaches the path through the anchor and through the path of the step
                # before, which the recursive branch computes on.
                "path": {**TREE_EVERY, "M.name": "as_is transform"},
            },
            {
                "current_member_id": {"M.customer_id": "as_is"},
                "path": {"M.customer_id": "as_is transform", "M.name": "as_is transform"},
            },
            id="unaliased-branch-a-column-left-unread",
        ),
        pytest.param(
            "referral_orders",
            {
                "member_id": {
                    "M.customer_id": "as_is join_key",
                    "M.referrer_customer_id": "as_is filter join_key",
                    "O.customer_id": "join_key",
                },
                "generation": {
                    "M.customer_id": "as_is join_key transform",
                    "M.referrer_customer_id": recursive_widths.EVERY,
                    "O.customer_id": "join_key",
                },
                "amount": {
                    "M.customer_id": "as_is join_key",
                    "M.referrer_customer_id": "filter join_key",
                    "O.amount": "as_is",
                    "O.customer_id": "join_key",
                },
            },
            {"member_id": {"M.customer_id": "as_is"}, "amount": {"O.amount": "as_is"}},
            id="read-by-another-cte",
        ),
        pytest.param(
            "member_steps",
            {"customer_id": {"M.customer_id": "as_is"}},
            {"customer_id": {"M.customer_id": "as_is"}},
            id="reads-no-table",
        ),
        pytest.param(
            "running_totals",
            {
                "customer_id": {
                    "O.customer_id": recursive_widths.EVERY,
                    "O.order_id": recursive_widths.EVERY,
                },
                "seq": {
                    "O.customer_id": recursive_widths.EVERY,
                    "O.order_id": recursive_widths.EVERY,
                },
                "total": {
                    "O.amount": "as_is transform",
                    "O.customer_id": recursive_widths.EVERY,
                    "O.order_id": recursive_widths.EVERY,
                },
            },
            {
                "customer_id": {"O.customer_id": "as_is"},
                "seq": {"O.customer_id": "as_is transform", "O.order_id": "as_is transform"},
                "total": {"O.amount": "as_is transform"},
            },
            id="running-total-over-another-cte",
        ),
    ],
)
def test_a_recursive_ctes_own_columns_are_a_fixpoint(rw_root, rw_answers, model, every, value):
    for (col, _, errors, _), expected in zip(rw_answers, (every, value), strict=True):
        assert links_into(
            links_of(col), recursive_widths.P + model + "."
        ) == recursive_widths.expand(expected)
        # The model's columns are the table's, as DuckDB built it.
        answer, table = recursive_widths.model_columns(col, rw_root, model)
        assert answer == table
        assert records_for(errors, recursive_widths.P + model) == []


@pytest.mark.parametrize(
    "nested_model, top_model, every, value",
    [
        pytest.param(
            "nested_recursive",
            "top_recursive",
            {
                "n": {
                    "M.customer_id": "as_is filter transform",
                    "M.referrer_customer_id": "as_is filter transform",
                }
            },
            {"n": {"M.customer_id": "as_is transform"}},
            id="a-step-computed-from-the-one-before",
        ),
        pytest.param(
            "nested_recursive_join",
            "top_recursive_join",
            {
                "member_id": {
                    "M.customer_id": "as_is join_key",
                    "M.referrer_customer_id": "as_is filter join_key",
                },
                "generation": {
                    "M.customer_id": "as_is join_key transform",
                    "M.referrer_customer_id": "as_is filter join_key transform",
                },
            },
            {"member_id": {"M.customer_id": "as_is"}},
            id="a-step-joined-on-the-one-before",
        ),
    ],
)
def test_a_recursive_cte_inside_a_derived_table_gets_the_kinds_it_gets_at_the_top(
    star_names_root, star_names_answers, nested_model, top_model, every, value
):
    # The optimiser lifts the nested WITH into the query's own, which no longer says RECURSIVE.
    for (col, _, errors, _), expected in zip(star_names_answers, (every, value), strict=True):
        links = links_of(col)
        assert links_into(links, star_names.P + nested_model + ".") == star_names.expand(expected)
        assert links_into(links, star_names.P + top_model + ".") == star_names.expand(expected)
        for model in (nested_model, top_model):
            assert star_names.columns_of(col, model) == star_names.table_columns(
                star_names_root, model
            )
            assert star_names.records_of(errors, model) == []


def test_the_lineage_command_answers_the_referral_tree(rw_root):
    for filters in ([], ["--filter", "as_is", "--filter", "transform"]):
        done = run_cli(
            "lineage",
            recursive_widths.P + "referral_tree",
            *filters,
            *project_options(rw_root),
            cwd=rw_root,
        )
        assert done.returncode == 0 and done.stderr == b""
        answer = one_json_line(done.stdout)
        assert answer["success"] is True
        assert answer["stdout"]["errors"] == []
        links = {
            (link["source"], link["target"]): set(link["ntype"])
            for link in answer["stdout"]["lineage"]["links"]
        }
        value = links_into(links, recursive_widths.P + "referral_tree.")
        if filters:
            assert value == recursive_widths.expand(
                {
                    "current_member_id": {"M.customer_id": "as_is"},
                    "referrer_customer_id": {"M.referrer_customer_id": "as_is"},
                }
            )
        else:
            assert set(value) == set(
                recursive_widths.expand(
                    {c: TREE_EVERY for c in ("current_member_id", "referrer_customer_id", "depth")}
                )
            )


MEMBERS = '"lineage_recursive_widths"."main"."stg_members"'
ORDERS = '"lineage_recursive_widths"."main"."stg_orders"'


@pytest.mark.parametrize(
    "sql, cycle",
    [
        pytest.param(
            f"with recursive r as (select customer_id as a, 0 as n from {MEMBERS}\n"
            "  union all select s.x as a, r.n + 1 as n from r join s on s.x = r.a where r.n < 2),\n"
            "s as (select distinct r.a as x from r)\n"
            "select r.a as customer_id, s.x as name from r cross join s\n",
            "[('r.a', 's.x'), ('s.x', 'r.a')]",
            id="recursive-cte-through-another-cte",
        ),
        pytest.param(
            "with a as (select distinct b.y as x from b),\n"
            "b as (select distinct a.x as y from a)\n"
            "select a.x as customer_id, b.y as name from a cross join b\n",
            "[('a.x', 'b.y'), ('b.y', 'a.x')]",
            id="two-ctes-without-recursion",
        ),
    ],
)
def test_a_cycle_through_other_ctes_keeps_its_record(rw_root, tmp_path, sql, cycle):
    root = recursive_widths.rewritten(rw_root, tmp_path, sql)
    for filters in ([], recursive_widths.VALUE):
        col, _, errors, _ = get_lineage(
            open_built(root), [recursive_widths.P + "rewritten"], 0, 0, filters
        )
        assert [
            (r["type"], r["msg"]) for r in records_for(errors, recursive_widths.P + "rewritten")
        ] == [("CycleError", "Cycle detected: " + cycle)]
        assert links_into(links_of(col), recursive_widths.P + "rewritten.") == {}
        answer, table = recursive_widths.model_columns(col, root, "rewritten")
        assert answer == table


SF = "model.shop_sf.stg_orders."


def test_a_snowflake_cte_that_reads_itself_without_the_keyword_is_recursive(tmp_path):
    root = projects.copy_fixture(tmp_path, "snowflake")
    (root / "target/compiled/shop_sf/models/marts/customer_totals.sql").write_text(
        "with chain as (\n"
        "  select customer_id, amount as total_amount, 1 as order_count\n"
        "  from ANALYTICS.DBT_PROD.STG_ORDERS where status = 'first'\n"
        "  union all\n"
        "  select o.customer_id, chain.total_amount + o.amount, chain.order_count + 1\n"
        "  from chain join ANALYTICS.DBT_PROD.STG_ORDERS as o\n"
        "    on o.customer_id = chain.customer_id\n"
        "  where chain.order_count < 5\n"
        ")\n"
        "select customer_id, total_amount, order_count from chain\n"
    )
    model = "model.shop_sf.customer_totals"
    col, _, errors, _ = get_lineage(projects.open_project(root, "snowflake"), [model], 0, 0)
    assert errors == []
    links = links_into(links_of(col), model + ".")
    assert links[(SF + "amount", "total_amount")] == {"as_is", "transform"}
    assert links[(SF + "customer_id", "order_count")] == set(recursive_widths.EVERY.split())
    col, _, errors, _ = get_lineage(
        projects.open_project(root, "snowflake"), [model], 0, 0, recursive_widths.VALUE
    )
    assert links_into(links_of(col), model + ".") == {
        (SF + "amount", "total_amount"): {"as_is", "transform"},
        (SF + "customer_id", "customer_id"): {"as_is"},
    }


def test_records_show_real_relation_names(shapes_root, tmp_path, shapes_whole):
    # The recursive CTE that swaps its columns is a fixpoint: no record.
    assert not [e for e in shapes_whole[2] if e.node_id == shapes.P + "swapped"]
    assert shapes.into(shapes.links_of(shapes_whole[0]), "swapped") == {
        (shapes.EVENTS + "id", "a"): {"as_is"},
        (shapes.EVENTS + "id", "c"): {"as_is"},
    }
    assert "_____" not in json.dumps([e.to_dict() for e in shapes_whole[2]], default=str)

    root = Path(shutil.copytree(shapes_root, tmp_path / "shapes", symlinks=True))
    (root / "target/compiled/lineage_shapes/models/swapped.sql").write_text(shapes.MUTUAL)
    _, _, errors, _ = get_lineage(open_built(root), [shapes.P + "swapped"], 0, 0)
    (cycle,) = [e.to_dict() for e in errors]
    assert cycle["type"] == "CycleError"
    # The relation read without an alias of the model's own: its columns name it in full.
    events = '"lineage_shapes"."main"."events"'
    assert cycle["context"]["sql"] == (
        f'WITH RECURSIVE "r" AS (SELECT {events}."id" AS "a", 0 AS "n" FROM {events} UNION ALL '
        'SELECT "s"."x" AS "a", "r"."n" + 1 AS "n" FROM "r" JOIN "s" AS "s" ON "r"."a" = "s"."x" '
        'WHERE "r"."n" < 2), "s" AS (SELECT DISTINCT "r"."a" AS "x" FROM "r") '
        'SELECT "r"."a" AS "a", "s"."x" AS "c" FROM "r" CROSS JOIN "s"'
    )

    broken = root / "target/compiled/lineage_shapes/models/union_plain.sql"
    broken.write_text('select E.id from "lineage_shapes"."main"."events" as E where (((')
    col, table, errors, paths = get_lineage(open_built(root), [shapes.P + "union_plain"], 0, 0)
    assert [(e.node_id, e.type.value, e.context["sql"]) for e in errors] == [
        (
            shapes.P + "union_plain",
            "ParseError",
            'select e.id from "lineage_shapes"."main"."events" as e where (((',
        )
    ]
    assert "_____" not in json.dumps(
        [col, table, [e.to_dict() for e in errors], paths], default=str
    )


def test_reused_derived_table_alias_reads_its_own_table(faults_root):
    col, _, errors, _ = get_lineage(faults.open_project(faults_root), [faults.P + "reused_alias"])
    assert errors == []
    links = faults.links_of(col)
    # The second CTE reads "ranked_2 AS ranked": its columns come from there, not from the first
    # CTE called ranked (which has no column kind at all). Each CTE groups its rows by its
    # columns (DISTINCT), and the query joins them on one of those.
    assert links[(faults.EVENTS + "kind", faults.P + "reused_alias.kind")] == {
        "as_is",
        "group_by",
        "join_key",
    }
    assert links[(faults.EVENTS + "score", faults.P + "reused_alias.score")] == {
        "as_is",
        "group_by",
        "join_key",
    }
