"""Column lineage through recursive CTEs, whose references to their own columns are a fixpoint (a
cycle through other CTEs keeps its record), and set operations whose branches have different
widths, recorded wherever they stand."""

import shutil
from pathlib import Path

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage import parse_projects as projects
from tests.cli.lineage.parse_projects import links_into, links_of, open_built, records_for
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES, one_json_line, project_options, run_cli

P = "model.lineage_recursive_widths."
VALUE = ["as_is", "transform"]
ALIASES = {"M": P + "stg_members.", "O": P + "stg_orders."}
EVERY = "as_is filter join_key transform"


@pytest.fixture(scope="module")
@starts_dbt
def rw_root(tmp_path_factory):
    """The lineage_recursive_widths project, built once with its docs catalog."""
    return projects.build_project(
        FIXTURES / "lineage_recursive_widths", tmp_path_factory.mktemp("recursive_widths")
    )


@pytest.fixture(scope="module")
def answers(rw_root):
    """The whole project's answer with every kind of edge, and with the value kinds only."""
    return get_lineage(open_built(rw_root), None), get_lineage(
        open_built(rw_root), None, 0, 1, VALUE
    )


def expand(expected):
    """{column: {"M.name": kinds}} -> {(parent id, column): set of kinds}."""
    return projects.expand_links(expected, ALIASES)


def model_columns(graph, table_root, model):
    """The model's columns in the answer and in the table that DuckDB built for it."""
    database = Path(table_root) / "lineage_recursive_widths.duckdb"
    return projects.columns_under(graph, P + model + "."), projects.table_columns(database, model)


def rewritten(rw_root, tmp_path, sql):
    """A copy of the built project whose model `rewritten` has `sql` as its compiled SQL."""
    root = Path(shutil.copytree(rw_root, tmp_path / "recursive_widths", symlinks=True))
    (root / "target/compiled/lineage_recursive_widths/models/rewritten.sql").write_text(sql)
    return root


# --- recursive CTEs -------------------------------------------------------------------------------

TREE_EVERY = {"M.customer_id": EVERY, "M.referrer_customer_id": EVERY}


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
                    "M.referrer_customer_id": EVERY,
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
                "customer_id": {"O.customer_id": EVERY, "O.order_id": EVERY},
                "seq": {"O.customer_id": EVERY, "O.order_id": EVERY},
                "total": {
                    "O.amount": "as_is transform",
                    "O.customer_id": EVERY,
                    "O.order_id": EVERY,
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
def test_a_recursive_ctes_own_columns_are_a_fixpoint(rw_root, answers, model, every, value):
    for (col, _, errors, _), expected in zip(answers, (every, value), strict=True):
        assert links_into(links_of(col), P + model + ".") == expand(expected)
        # The model's columns are the table's, as DuckDB built it.
        answer, table = model_columns(col, rw_root, model)
        assert answer == table
        assert records_for(errors, P + model) == []


def test_the_lineage_command_answers_the_referral_tree(rw_root):
    for filters in ([], ["--filter", "as_is", "--filter", "transform"]):
        done = run_cli(
            "lineage", P + "referral_tree", *filters, *project_options(rw_root), cwd=rw_root
        )
        assert done.returncode == 0 and done.stderr == b""
        answer = one_json_line(done.stdout)
        assert answer["success"] is True
        assert answer["stdout"]["errors"] == []
        links = {
            (link["source"], link["target"]): set(link["ntype"])
            for link in answer["stdout"]["lineage"]["links"]
        }
        value = links_into(links, P + "referral_tree.")
        if filters:
            assert value == expand(
                {
                    "current_member_id": {"M.customer_id": "as_is"},
                    "referrer_customer_id": {"M.referrer_customer_id": "as_is"},
                }
            )
        else:
            assert set(value) == set(
                expand(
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
    root = rewritten(rw_root, tmp_path, sql)
    for filters in ([], VALUE):
        col, _, errors, _ = get_lineage(open_built(root), [P + "rewritten"], 0, 0, filters)
        assert [(r["type"], r["msg"]) for r in records_for(errors, P + "rewritten")] == [
            ("CycleError", "Cycle detected: " + cycle)
        ]
        assert links_into(links_of(col), P + "rewritten.") == {}
        answer, table = model_columns(col, root, "rewritten")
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
    assert links[(SF + "customer_id", "order_count")] == set(EVERY.split())
    col, _, errors, _ = get_lineage(projects.open_project(root, "snowflake"), [model], 0, 0, VALUE)
    assert links_into(links_of(col), model + ".") == {
        (SF + "amount", "total_amount"): {"as_is", "transform"},
        (SF + "customer_id", "customer_id"): {"as_is"},
    }


# --- branches of different widths -----------------------------------------------------------------

UNMATCHED = "Cannot match the columns of a set operation's branches by position: "
# The wider branch's columns, passed through; the narrower branch gives no edges.
WIDER = {"customer_id": {"M.customer_id": "as_is"}, "name": {"M.name": "as_is"}}


@pytest.mark.parametrize(
    "sql, widths, expected",
    [
        pytest.param(
            f"select customer_id, name from {MEMBERS}\nunion all select order_id from {ORDERS}",
            "2 and 1",
            WIDER,
            id="main-query",
        ),
        pytest.param(
            # The query around the CTE reads two of its three columns.
            f"with u as (select customer_id, name, referrer_customer_id from {MEMBERS}\n"
            f"  union all select order_id, status from {ORDERS})\n"
            "select customer_id, name from u",
            "3 and 2",
            WIDER,
            id="cte",
        ),
        pytest.param(
            f"select d.customer_id, d.name from (select customer_id, name from {MEMBERS}\n"
            f"  union all select order_id from {ORDERS}) as d",
            "2 and 1",
            WIDER,
            id="derived-table",
        ),
        pytest.param(
            f"select customer_id, (select name from {MEMBERS}\n"
            f"  union all select status, amount from {ORDERS} limit 1) as name from {MEMBERS}",
            "1 and 2",
            {
                "customer_id": {"M.customer_id": "as_is"},
                "name": {"M.name": "transform", "O.status": "transform", "O.amount": "transform"},
            },
            id="select-item-subquery",
        ),
        pytest.param(
            f"select customer_id, name from {MEMBERS} where customer_id in (\n"
            f"  select customer_id from {MEMBERS}\n"
            f"  union all select order_id, customer_id from {ORDERS})",
            "1 and 2",
            {
                "customer_id": {
                    "M.customer_id": "as_is filter",
                    "O.order_id": "filter",
                    "O.customer_id": "filter",
                },
                "name": {
                    "M.name": "as_is",
                    "M.customer_id": "filter",
                    "O.order_id": "filter",
                    "O.customer_id": "filter",
                },
            },
            id="where-in",
        ),
        pytest.param(
            f"with picked as (select customer_id, name from {MEMBERS} where customer_id in (\n"
            f"  select customer_id, name from {MEMBERS}\n"
            f"  union all select customer_id from {ORDERS}))\n"
            "select customer_id, name from picked",
            "2 and 1",
            {
                "customer_id": {
                    "M.customer_id": "as_is filter",
                    "M.name": "filter",
                    "O.customer_id": "filter",
                },
                "name": {
                    "M.name": "as_is filter",
                    "M.customer_id": "filter",
                    "O.customer_id": "filter",
                },
            },
            id="where-in-inside-a-cte",
        ),
    ],
)
def test_branches_of_different_widths_are_recorded_wherever_they_stand(
    rw_root, tmp_path, sql, widths, expected
):
    root = rewritten(rw_root, tmp_path, sql)
    col, _, errors, _ = get_lineage(open_built(root), [P + "rewritten"], 0, 0)
    (record,) = records_for(errors, P + "rewritten")
    assert (record["type"], record["msg"]) == (
        "OptimizeError",
        UNMATCHED + f"branches of {widths} columns",
    )
    # The SQL the record shows still has the widths it names, with the real relation names.
    assert "_____" not in record["context"]["sql"]
    assert MEMBERS in record["context"]["sql"]
    if "referrer_customer_id" in sql:
        assert '"referrer_customer_id"' in record["context"]["sql"]
    # A narrower branch of a CTE or derived table gives no edges, as one of the main query; the
    # model's columns are the table's.
    assert links_into(links_of(col), P + "rewritten.") == expand(expected)
    answer, table = model_columns(col, root, "rewritten")
    assert answer == table
