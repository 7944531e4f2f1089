"""Column lineage on model shapes that used to give wrong, missing or unstable answers."""

import json
import multiprocessing
import os
import sys
from pathlib import Path

import pytest
from sqlglot.errors import OptimizeError

import kestrovan.cli.lineage.parse as parse
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import build_project, open_built
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES, cli_env, run_program

P = "model.lineage_faults."
EVENTS = P + "events."
MODELS = ["reused_alias", "date_window", "previous_best", "via_ephemeral"]


@pytest.fixture(scope="module")
@starts_dbt
def faults_root(tmp_path_factory):
    """The lineage_faults project, built once, with its docs catalog."""
    return build_project(FIXTURES / "lineage_faults", tmp_path_factory.mktemp("faults"))


def open_project(root):
    return open_built(root)


def links_of(graph):
    return {(link["source"], link["target"]): set(link["ntype"]) for link in graph["links"]}


def test_reused_derived_table_alias_reads_its_own_table(faults_root):
    col, _, errors, _ = get_lineage(open_project(faults_root), [P + "reused_alias"])
    assert errors == []
    links = links_of(col)
    # The second CTE reads "ranked_2 AS ranked": its columns come from there, not from the first
    # CTE called ranked (which has no column kind at all).
    assert links[(EVENTS + "kind", P + "reused_alias.kind")] == {"as_is"}
    assert links[(EVENTS + "score", P + "reused_alias.score")] == {"as_is"}


def test_optimiser_rule_crashing_in_the_library_is_left_out(faults_root):
    col, _, errors, _ = get_lineage(
        open_project(faults_root), [P + "date_window", P + "previous_best"]
    )
    # date_add(…, interval (3) day) in a comparison breaks the simplifier inside normalize; the
    # correlated subquery with a range predicate breaks unnest_subqueries.
    assert errors == []
    links = links_of(col)
    assert links[(EVENTS + "id", P + "date_window.id")] == {"as_is"}
    assert "filter" in links[(EVENTS + "ts", P + "date_window.id")]
    assert links[(EVENTS + "score", P + "previous_best.previous_best")] == {"transform"}


def crashing_rule(expression):
    raise AttributeError("'NoneType' object has no attribute 'copy'")


def refusing_rule(expression):
    raise OptimizeError("Cannot do that")


@pytest.mark.parametrize(
    "rules, record",
    [
        pytest.param([crashing_rule], None, id="crash-retried-without-the-rule"),
        pytest.param(
            [crashing_rule, refusing_rule],
            ("OptimizeError", "Optimizer rule refusing_rule failed: Cannot do that"),
            id="still-failing-names-the-rule",
        ),
    ],
)
def test_rule_failures(monkeypatch, rules, record):
    monkeypatch.setattr(parse, "RULES", tuple(rules))
    errors = []
    trees, texts, errors = parse.process_sql_item(
        "db.main.t",
        'select t.a from "db"."main"."t" as t',
        DBTDialect.DUCKDB,
        {'"db"."main"."t"': "db_____main_____t"},
        {"db_____main_____t": {"a": "int"}},
        errors,
        {"db.main.t": "model.p.t"},
    )
    if record is None:
        assert errors == [] and list(trees) == ["db.main.t"]
    else:
        assert [(e.to_dict()["type"], e.to_dict()["msg"]) for e in errors] == [record]
        assert trees == {}


@pytest.mark.parametrize("depth", [0, 1, 2])
def test_no_placeholder_reaches_the_answer(faults_root, depth):
    col, table, errors, paths = get_lineage(open_project(faults_root), [P + "via_ephemeral"], depth)
    text = json.dumps([col, table, [e.to_dict() for e in errors], paths])
    assert "_____" not in text
    links = links_of(col)
    # The source is read through the ephemeral model, two levels up.
    assert links[("source.lineage_faults.raw.users.name", P + "via_ephemeral.name")] == {"as_is"}


def test_missing_sql_is_compiled_once_and_artifacts_stay(faults_root, tmp_path):
    root = tmp_path / "faults"
    import shutil

    shutil.copytree(faults_root, root)
    compiled = root / "target" / "compiled" / "lineage_faults" / "models"
    for name in ("date_window", "previous_best"):
        (compiled / f"{name}.sql").unlink()
    artifacts = {
        name: (root / "target" / name).read_bytes()
        for name in ("manifest.json", "run_results.json")
    }

    project = open_project(root)
    compiles = []
    compile_ = project.dbt_compile

    def recording_compile(node_ids, *args, **kwargs):
        compiles.append(sorted(node_ids))
        return compile_(node_ids, *args, **kwargs)

    project.dbt_compile = recording_compile
    col, _, errors, _ = get_lineage(project, None)
    # One dbt run for the two models; the seed is never compiled.
    assert compiles == [[P + "date_window", P + "previous_best"]]
    assert [(e.to_dict()["node_id"], e.to_dict()["msg"]) for e in errors] == [
        ("seed.lineage_faults.raw_events", "Compiled SQL not found for raw_events"),
        ("source.lineage_faults.raw.users", "Node not found: users"),
    ]
    assert (EVENTS + "id", P + "date_window.id") in links_of(col)
    for name, data in artifacts.items():
        assert (root / "target" / name).read_bytes() == data

    # Asked one by one, a seed is never compiled either.
    assert project.get_compiled_sql("seed.lineage_faults.raw_events", errors=[]) is None
    assert len(compiles) == 1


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


def lineage_in_pool_worker(root):
    os.environ["KESTROVAN_LINEAGE_WORKERS"] = "3"
    col, _, errors, _ = get_lineage(open_project(Path(root)), None)
    return len(col["links"]), len(errors)


def test_inside_a_daemonic_worker_the_models_run_in_that_process(faults_root):
    expected = get_lineage(open_project(faults_root), None)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        links, errors = pool.apply(lineage_in_pool_worker, (str(faults_root),))
    assert (links, errors) == (len(expected[0]["links"]), len(expected[2]))
