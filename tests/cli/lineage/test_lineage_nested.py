"""Column lineage through set operations nested in subqueries and through lateral subqueries, the
bytes of a cycle's record, the SQL library's own warnings, and ids that are not nodes."""

import shutil
from pathlib import Path

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    build_project,
    copy_fixture,
    links_into,
    links_of,
    open_built,
    open_project,
)
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES, one_json_line, project_options, run_cli

P = "model.lineage_nested."
EVENTS = P + "stg_events."
CUSTOMERS = P + "customers."


@pytest.fixture(scope="module")
@starts_dbt
def nested_root(tmp_path_factory):
    """The lineage_nested project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_nested", tmp_path_factory.mktemp("nested"))


@pytest.fixture(scope="module")
def whole(nested_root):
    """Whole-project lineage of the built project."""
    return get_lineage(open_built(nested_root), None)


def into(links, model):
    """The links into one model's columns: (column read, column of the model) -> kinds."""
    return links_into(links, P + model + ".")


def columns_of(graph, model):
    prefix = P + model + "."
    return {node["id"][len(prefix) :] for node in graph["nodes"] if node["id"].startswith(prefix)}


def records_of(errors, model):
    return [e.to_dict() for e in errors if e.node_id == P + model]


# --- set operations inside subqueries -------------------------------------------------------------

READ_IN_SUBQUERY = {(CUSTOMERS + "customer_id", "filter"), (EVENTS + "customer_id", "filter")}


@pytest.mark.parametrize(
    "model, items, clause",
    [
        pytest.param(
            "union_in_where",
            {(EVENTS + "id", "id"): {"as_is"}, (EVENTS + "amount", "amt"): {"as_is"}},
            READ_IN_SUBQUERY,
            id="where-subquery",
        ),
        pytest.param(
            "union_in_join",
            {(EVENTS + "id", "id"): {"as_is"}, (CUSTOMERS + "code", "code"): {"as_is"}},
            {(CUSTOMERS + "customer_id", "join_key"), (EVENTS + "customer_id", "join_key")},
            id="join-condition",
        ),
        pytest.param(
            "union_in_exists",
            {(EVENTS + "id", "id"): {"as_is"}, (EVENTS + "amount", "amount"): {"as_is"}},
            READ_IN_SUBQUERY | {(EVENTS + "id", "filter")},
            id="correlated-branches",
        ),
    ],
)
def test_a_set_operation_in_a_subquery_is_not_a_branch_of_the_model(whole, model, items, clause):
    col, _, errors, _ = whole
    links = into(links_of(col), model)
    outputs = {column for _, column in items}
    # The model's own columns only, each from the columns its select item reads, and every
    # column of the subquery's branches as the clause uses them.
    assert columns_of(col, model) == outputs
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
    assert records_of(errors, model) == []


def test_a_set_operation_in_a_select_item_reads_both_branches(whole):
    col, _, errors, _ = whole
    assert columns_of(col, "union_in_item") == {"id", "top_code"}
    assert into(links_of(col), "union_in_item") == {
        (EVENTS + "id", "id"): {"as_is"},
        (CUSTOMERS + "code", "top_code"): {"transform"},
        (EVENTS + "amount", "top_code"): {"transform"},
    }
    assert records_of(errors, "union_in_item") == []


# --- lateral subqueries --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "lateral_double",
            {(EVENTS + "id", "id"): {"as_is"}, (EVENTS + "amount", "double_amount"): {"transform"}},
            id="computed-from-the-outer-row",
        ),
        pytest.param(
            "lateral_chain",
            {(EVENTS + "id", "id"): {"as_is"}, (EVENTS + "amount", "quadruple"): {"transform"}},
            id="reading-an-earlier-lateral",
        ),
        pytest.param(
            "lateral_total",
            {
                (CUSTOMERS + "customer_id", "customer_id"): {"as_is"},
                (EVENTS + "amount", "total"): {"transform"},
                (EVENTS + "customer_id", "total"): {"filter"},
                (CUSTOMERS + "customer_id", "total"): {"filter"},
                (EVENTS + "amount", "shifted"): {"transform"},
                (CUSTOMERS + "code", "shifted"): {"transform"},
                (EVENTS + "customer_id", "shifted"): {"filter"},
                (CUSTOMERS + "customer_id", "shifted"): {"filter"},
            },
            id="correlated-aggregate-with-its-own-table",
        ),
    ],
)
def test_a_lateral_subquerys_columns_read_what_its_expressions_read(whole, model, expected):
    col, _, errors, _ = whole
    assert into(links_of(col), model) == expected
    assert records_of(errors, model) == []


def test_a_lateral_table_functions_columns_read_its_arguments(tmp_path):
    root = copy_fixture(tmp_path, "snowflake")
    (root / "target/compiled/shop_sf/models/marts/customer_totals.sql").write_text(
        "select o.customer_id, f.value as piece, f.index as position\n"
        "from ANALYTICS.DBT_PROD.STG_ORDERS as o, lateral flatten(input => o.status) as f\n"
    )
    col, _, errors, _ = get_lineage(
        open_project(root, "snowflake"), ["model.shop_sf.customer_totals"], 0, 0
    )
    stg = "model.shop_sf.stg_orders."
    assert links_into(links_of(col), "model.shop_sf.customer_totals.") == {
        (stg + "customer_id", "customer_id"): {"as_is"},
        (stg + "status", "piece"): {"transform"},
        (stg + "status", "position"): {"transform"},
    }
    assert errors == []


@pytest.mark.parametrize(
    "filters, expected",
    [
        pytest.param(
            ["transform"],
            {
                (EVENTS + "amount", "total"): {"transform"},
                (EVENTS + "amount", "shifted"): {"transform"},
                (CUSTOMERS + "code", "shifted"): {"transform"},
            },
            id="transform",
        ),
        pytest.param(
            ["as_is"], {(CUSTOMERS + "customer_id", "customer_id"): {"as_is"}}, id="as-is"
        ),
        pytest.param(
            ["filter"],
            {
                (source, column): {"filter"}
                for source in (EVENTS + "customer_id", CUSTOMERS + "customer_id")
                for column in ("total", "shifted")
            },
            id="filter",
        ),
    ],
)
def test_lineage_filters_apply_to_a_lateral_subquerys_columns(nested_root, filters, expected):
    col, _, _, _ = get_lineage(open_built(nested_root), [P + "lateral_total"], 0, 0, filters)
    assert into(links_of(col), "lateral_total") == expected


# --- the same bytes, a quiet standard error ------------------------------------------------------

CYCLE = "Cycle detected: [('r.a', 't.z'), ('t.z', 's.y'), ('s.y', 'r.a')]"
# Three CTEs that read each other in a circle: the recursive CTE's branch reads t, which reads s,
# which reads the recursive CTE.
CIRCLE = (
    'with recursive r as (select e.id as a, 0 as n from "lineage_nested"."main"."stg_events" as e\n'
    "  union all select t.z as a, r.n + 1 as n from r join t on t.z = r.a where r.n < 2),\n"
    "s as (select distinct r.a as y from r),\n"
    "t as (select distinct s.y as z from s)\n"
    "select r.a as id, t.z as top_code from r cross join t\n"
)


def test_same_bytes_and_nothing_on_standard_error_in_every_run(nested_root, tmp_path):
    # A recursive CTE whose columns read each other in a circle; a DuckDB pivot, over which the
    # SQL library warns that it cannot walk a scope; CTEs that read each other in a circle;
    # another model, so that workers share them.
    root = Path(shutil.copytree(nested_root, tmp_path / "nested", symlinks=True))
    (root / "target/compiled/lineage_nested/models/union_in_item.sql").write_text(CIRCLE)
    ids = [P + "rotated", P + "pivoted", P + "lateral_double", P + "union_in_item"]
    runs = [("0", "1"), ("1", "1"), ("2", "1"), ("3", "2"), ("4", "2"), ("5", "2")]
    done = [
        run_cli(
            "lineage",
            *ids,
            *project_options(root),
            cwd=root,
            env={"PYTHONHASHSEED": seed, "KESTROVAN_LINEAGE_WORKERS": workers},
        )
        for seed, workers in runs
    ]
    for run in done:
        assert run.returncode == 0 and run.stderr == b""
        assert run.stdout == done[0].stdout
    answer = one_json_line(done[0].stdout)
    (cycle,) = [e for e in answer["stdout"]["errors"] if e["type"] == "CycleError"]
    assert (cycle["node_id"], cycle["msg"]) == (P + "union_in_item", CYCLE)
    # The recursive CTE's own circle is a fixpoint: each column reads all three.
    links = {(link["source"], link["target"]) for link in answer["stdout"]["lineage"]["links"]}
    assert {
        (EVENTS + source, P + "rotated." + target)
        for source in ("id", "customer_id", "amount")
        for target in ("a", "b", "c")
    } <= links
    assert "_____" not in done[0].stdout.decode()


def test_the_library_logger_is_quiet_only_while_the_analysis_runs(nested_root, caplog):
    import logging

    library = logging.getLogger("sqlglot")
    with caplog.at_level(logging.WARNING, logger="sqlglot"):
        get_lineage(open_built(nested_root), [P + "pivoted"], 0, 0)
        assert caplog.records == []
        library.warning("after the analysis")
    assert [record.getMessage() for record in caplog.records] == ["after the analysis"]


# --- ids that are not nodes -----------------------------------------------------------------------


@pytest.mark.parametrize("table_only", [[], ["--table-only"]], ids=["columns", "table-only"])
def test_each_id_that_is_not_a_node_is_named_once(nested_root, table_only):
    done = run_cli(
        "lineage",
        P + "nosuch",
        "customers",
        P + "lateral_double",
        "customers",
        *table_only,
        *project_options(nested_root),
        cwd=nested_root,
    )
    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)
    assert answer["success"] is True
    out = answer["stdout"]
    assert [(e["node_id"], e["type"], e["msg"], e["context"]) for e in out["errors"]] == [
        (P + "nosuch", "FileNotFoundError", f"Node not found in the model graph: {P}nosuch", None),
        ("customers", "FileNotFoundError", "Node not found in the model graph: customers", None),
    ]
    # The nodes that are there keep their answer.
    assert P + "lateral_double" in {node["id"] for node in out["table_lineage"]["nodes"]}
    if not table_only:
        assert (EVENTS + "amount", P + "lateral_double.double_amount") in links_of(out["lineage"])
