"""The driver of column lineage: the selected models analysed, the columns that only the catalog
knows added, names turned back into unique ids; the same bytes in every run, whatever the number
of workers, and the target directory left as it was."""

import json
import shutil
import sys
from pathlib import Path

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import open_built
from tests.cli.lineage.projects import faults, kinds, names_unpivot, nested, shapes
from tests.helpers import cli_env, one_json_line, project_options, run_cli, run_program


def test_catalog_only_columns(kinds_root):
    col, table, _, _ = kinds.lineage(kinds_root, [kinds.P + "m_filter"])
    nodes = kinds.nodes_of(col)
    linked = {end for key in kinds.links_of(col) for end in key}
    assert {kinds.BASE + c for c in ("grp", "price", "ts", "label", "unused_col")} <= nodes - linked
    # A column whose name holds a full stop is never a node.
    assert not [n for n in nodes if "has.dot" in n]
    # The model's parent's parent is no context node.
    assert not [n for n in nodes if n.startswith("seed.lineage_kinds.raw_items.")]
    assert kinds.nodes_of(table) == {kinds.P + "m_filter", kinds.P + "base"}
    assert all(n == n.rsplit(".", 1)[0] + "." + n.rsplit(".", 1)[1].lower() for n in nodes)


def test_a_column_named_by_the_warehouse_is_one_node_wherever_it_is_named(
    names_unpivot_root, names_unpivot_whole
):
    # The model's column keeps the catalog's spelling; the model that reads it by that name, and
    # the catalog's own list of columns, which the answer writes in lower case, name that node.
    col, _, _, _ = names_unpivot_whole
    window = names_unpivot.P + "window_unnamed.count() OVER (PARTITION BY status)"
    assert [n["id"] for n in col["nodes"] if n["id"].lower() == window.lower()] == [window]
    assert names_unpivot.links_of_model(col, "reads_window_unnamed") == {
        (names_unpivot.P + "window_unnamed.order_id", "order_id"): {"as_is"},
        (window, "n"): {"transform"},
    }
    # Asked for the model alone, the model keeps the same name.
    alone, _, _, _ = get_lineage(
        open_built(names_unpivot_root), [names_unpivot.P + "window_unnamed"]
    )
    assert window in {n["id"] for n in alone["nodes"]}


def test_default_depths_reach_the_dependants(kinds_root):
    col, table, _, paths = kinds.lineage(kinds_root, [kinds.P + "base"])
    links = kinds.links_of(col)
    assert links[("seed.lineage_kinds.raw_items.unused_col", kinds.BASE + "unused_col")] == {
        "as_is"
    }
    assert kinds.into(links, ["m_filter"]) == kinds.into(kinds.FULL, ["m_filter"])
    assert {kinds.P + m for m in ("m_filter", "m_chain", "odd_names", "m_items")} <= kinds.nodes_of(
        table
    )
    assert "seed.lineage_kinds.raw_items" in paths

    col, table, _, _ = kinds.lineage(kinds_root, [kinds.P + "base"], 0, 0)
    assert not kinds.into(kinds.links_of(col), kinds.DIRECT_MODELS)
    assert kinds.nodes_of(table) == {kinds.P + "base", "seed.lineage_kinds.raw_items"}


@pytest.mark.parametrize("ids", [[], ["model.lineage_kinds.nope", "test.lineage_kinds.x"]])
def test_unknown_ids_give_empty_graphs(kinds_root, ids):
    col, table, errors, paths = kinds.lineage(kinds_root, ids)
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
    col, table, errors, _ = kinds.lineage(kinds_root, None)
    records = [e.to_dict() for e in errors]
    # Seeds are selected too and have no compiled SQL.
    assert sorted((r["type"], r["node_id"]) for r in records) == [
        ("FileNotFoundError", "seed.lineage_kinds.raw_items"),
        ("FileNotFoundError", "seed.lineage_kinds.raw_labels"),
    ]
    links = kinds.links_of(col)
    assert kinds.into(links, kinds.DIRECT_MODELS) == kinds.FULL
    assert kinds.into(links, ["m_cycle"]) == {
        (kinds.BASE + "id", kinds.P + "m_cycle.a"): {"as_is"},
        (kinds.BASE + "id", kinds.P + "m_cycle.c"): {"as_is"},
    }
    assert "seed.lineage_kinds.raw_items" in kinds.nodes_of(table)


def test_model_without_usable_sql_adds_only_catalog_columns(kinds_root, tmp_path):
    root = tmp_path / "kinds"
    shutil.copytree(kinds_root, root)
    compiled = root / "target" / "compiled" / "lineage_kinds" / "models" / "m_filter.sql"
    assert compiled.exists()
    compiled.write_text("select from where (")

    col, _, errors, _ = kinds.lineage(root, [kinds.P + "m_filter", kinds.P + "m_group"])
    assert len(errors) == 1
    assert not kinds.into(kinds.links_of(col), ["m_filter"])
    assert {kinds.P + "m_filter.id", kinds.P + "m_filter.amount"} <= kinds.nodes_of(col)
    assert kinds.into(kinds.links_of(col), ["m_group"]) == kinds.into(kinds.FULL, ["m_group"])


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
    ids = [
        nested.P + "rotated",
        nested.P + "pivoted",
        nested.P + "lateral_double",
        nested.P + "union_in_item",
    ]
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
    assert (cycle["node_id"], cycle["msg"]) == (nested.P + "union_in_item", CYCLE)
    # The recursive CTE's own circle is a fixpoint: each column reads all three.
    links = {(link["source"], link["target"]) for link in answer["stdout"]["lineage"]["links"]}
    assert {
        (nested.EVENTS + source, nested.P + "rotated." + target)
        for source in ("id", "customer_id", "amount")
        for target in ("a", "b", "c")
    } <= links
    assert "_____" not in done[0].stdout.decode()


def target_state(root):
    """Bytes and modification time of every file under the target directory."""
    target = Path(root) / "target"
    return {
        str(path.relative_to(target)): (path.read_bytes(), path.stat().st_mtime_ns)
        for path in sorted(target.rglob("*"))
        if path.is_file()
    }


def test_whole_project_lineage_leaves_the_target_directory_as_it_was(shapes_root, tmp_path):
    root = Path(shutil.copytree(shapes_root, tmp_path / "shapes", symlinks=True))
    project = open_built(root)
    before = target_state(root)
    col, _, errors, _ = get_lineage(project, None)
    assert target_state(root) == before
    # dbt writes no compiled file for a snapshot: its lineage comes from the manifest's compiled
    # code, and its columns feed its readers.
    snapshot = "snapshot.lineage_shapes.events_snapshot"
    assert [e.msg for e in errors if e.node_id == snapshot] == []
    links = shapes.links_of(col)
    assert links[(shapes.P + "events.amount", snapshot + ".amount")] == {"as_is"}
    assert links[(snapshot + ".amount", shapes.P + "from_snapshot.amount")] == {"as_is"}


@pytest.mark.parametrize("depth", [0, 1, 2])
def test_no_placeholder_reaches_the_answer(faults_root, depth):
    col, table, errors, paths = get_lineage(
        faults.open_project(faults_root), [faults.P + "via_ephemeral"], depth
    )
    text = json.dumps([col, table, [e.to_dict() for e in errors], paths])
    assert "_____" not in text
    links = faults.links_of(col)
    # The source is read through the ephemeral model, two levels up.
    assert links[("source.lineage_faults.raw.users.name", faults.P + "via_ephemeral.name")] == {
        "as_is"
    }


ANSWER = """
import json, sys
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.project import DBTProject
root = sys.argv[1]
project = DBTProject(dbt_root_path=root, dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                     target_path=root + "/target", dbt_profiles_dir=root, manifest_req=True,
                     catalog_req=True)
col, table, errors, paths = get_lineage(project, None)
print(json.dumps([col, table, [e.to_dict() for e in errors], paths]))
"""


def answer_in_child(root, **env):
    done = run_program([sys.executable, "-c", ANSWER, str(root)], env=cli_env(env))
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


def test_same_bytes_across_runs_and_worker_counts(faults_root):
    one = answer_in_child(faults_root, PYTHONHASHSEED="1", KESTROVAN_LINEAGE_WORKERS="1")
    assert answer_in_child(faults_root, PYTHONHASHSEED="2", KESTROVAN_LINEAGE_WORKERS="1") == one
    assert answer_in_child(faults_root, PYTHONHASHSEED="3", KESTROVAN_LINEAGE_WORKERS="3") == one
    col = json.loads(one)[0]
    ids = [node["id"] for node in col["nodes"]]
    assert ids == sorted(ids)
    ends = [(link["source"], link["target"]) for link in col["links"]]
    assert ends == sorted(ends)
    assert all(link["ntype"] == sorted(link["ntype"]) for link in col["links"])
