"""Arguments of the Python interface that the core converts itself: a value the conversion cannot
take is refused naming the function, the argument and what it takes; values that fit are taken
as before. The types that the signatures name check nothing at call time: the forms of arguments
that the code has always taken beyond them (a path object for a folder, a tuple of node ids or
where a list is named, 0 and 1 or any value with a truth for a flag, a stand-in for a project)
still give the same results."""

import json
import types
from decimal import Decimal
from pathlib import Path

import networkx as nx
import pytest
import sqlglot

from kestrovan.cli.ci.github_models import GithubEvent
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lib.errors import KestrovanCliError, build_sqlglot_context
from kestrovan.cli.lineage import custom_qualify, parse
from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.lineage.parse import filter_model_graph, get_table_lineage_only, polyparse
from kestrovan.cli.modify_yaml import modify_yaml
from kestrovan.cli.preview.describe import describe_parallel
from kestrovan.cli.preview.query import query_preview_parallel
from kestrovan.cli.preview.validate import get_validation_parallel
from kestrovan.cli.project import DBTArgs, DBTProject
from kestrovan.cli.transition import DBTTransition
from kestrovan.cli.utils.dictionaries import merge_dicts
from kestrovan.cli.utils.files_and_directories import (
    cd,
    load_orjson,
    preserve_file_state,
    save_orjson,
)
from kestrovan.cli.utils.graphs import add_parents
from kestrovan.cli.utils.iterators import get_values_after
from kestrovan.cli.utils.numbers import adjusted_round
from tests.cli.preview.warehouse_projects import StandInProject


# The arguments that the core converts itself: what it cannot take is refused naming the function,
# the argument and what it takes.
@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda p: DBTProject(p.dbt_root_path, DBTDialect.DUCKDB, True),
            TypeError,
            "DBTProject() argument 'version' must be a dbt version: a DBTVersion, or its text "
            "such as '1.8', not bool",
        ),
        (
            lambda p: DBTProject(p.dbt_root_path, "duckdb", "latest"),
            ValueError,
            "DBTProject() argument 'version' must be a dbt version: a DBTVersion, or its text "
            "such as '1.8', not 'latest'",
        ),
        (
            lambda p: get_lineage(p, ["model.p.a"], 0, 2**64),
            ValueError,
            "get_lineage() argument 'successor_depth' must be an integer from "
            "-9223372036854775808 to 9223372036854775807, a real number or None, "
            "not 18446744073709551616",
        ),
        (
            lambda p: get_table_lineage_only(p, ["model.p.a"], 0, -(2**64)),
            ValueError,
            "get_table_lineage_only() argument 'successor_depth' must be an integer from",
        ),
        (
            lambda p: polyparse(p, ["model.p.a"], 0, 2**63),
            ValueError,
            "polyparse() argument 'adj_successor_depth' must be an integer from",
        ),
        (
            lambda p: filter_model_graph(nx.DiGraph(), None, 0, 2**63),
            ValueError,
            "filter_model_graph() argument 'adj_successor_depth' must be an integer from",
        ),
    ],
    ids=["version of another type", "version text", "depth", "table-only depth", "parse", "graph"],
)
def test_refusals_name_the_argument_and_what_it_takes(project, call, error, message):
    with pytest.raises(error) as caught:
        call(project)
    assert str(caught.value).startswith(message)


def test_depths_that_fit_or_are_no_integer_are_taken_as_before(project):
    # The largest depth there is, a real number and none reach as far as no limit would.
    for depth in (2**63 - 1, 2.5, None):
        assert get_table_lineage_only(project, ["model.p.a"], 0, depth)[3] == {
            "model.p.a": "models/a.sql",
            "model.p.b": "models/b.sql",
        }
    # The predecessor depth, which no integer conversion limits, as well.
    assert get_table_lineage_only(project, ["model.p.b"], 2**64, 0)[3] == {
        "model.p.a": "models/a.sql",
        "model.p.b": "models/b.sql",
    }


TRUTH_VALUES = [False, True, 0, 1, "", "yes", None, [], [0], 0.0]


class _DriverProject(StandInProject):
    """A stand-in whose compile fails (so a compile shows in the answer) and which records the
    catalog update of describe."""

    def __init__(self, root):
        super().__init__(root, "duckdb")
        self.compiles = []
        self.saved = 0
        self.manifest = {"nodes": {"model.p.a": {}, "model.p.other": {}}}
        self.catalog = {"nodes": {"model.p.a": {"columns": {}}}}

    def dbt_compile(self, node_ids, **kwargs):
        self.compiles.append((list(node_ids), kwargs))
        return ("compile out", "compile err", False)

    def mount_catalog(self):
        pass

    def save_catalog(self):
        self.saved += 1


@pytest.mark.parametrize("value", TRUTH_VALUES, ids=repr)
def test_driver_flags_are_taken_as_truth_values(tmp_path, recorded_workers, value):
    from kestrovan.cli.preview.describe import describe_parallel

    truth = bool(value)
    nodes = ["model.p.a"]
    failed = {"success": False, "stdout": "compile out", "stderr": "compile err"}

    def run(driver, **flags):
        project = _DriverProject(tmp_path / str(len(list(tmp_path.iterdir()))))
        recorded_workers.clear()
        return project, driver(project, nodes, **flags)

    # recompile and defer: the compile runs (and here fails) exactly when the flag is true.
    for driver in (query_preview_parallel, get_validation_parallel):
        for flag in ("recompile", "defer"):
            project, answer = run(driver, **{flag: value})
            assert (answer == failed) is truth, (driver, flag)
            if truth:
                assert project.compiles == [
                    (nodes, {"update_manifest": True, "defer": flag == "defer"})
                ]
            else:
                assert project.compiles == [] and answer["success"] is True

    # only_check_database chooses the warehouse's own check or the full validation.
    project, answer = run(get_validation_parallel, only_check_database=value)
    assert answer["success"] is True
    assert recorded_workers == {("get_validation_dialect" if truth else "get_validation"): nodes}

    # describe: defer compiles one other node first; update writes the described columns.
    project, answer = run(describe_parallel, defer=value)
    assert (answer == failed) is truth
    assert project.compiles == (
        [(["model.p.other"], {"update_manifest": True, "defer": True})] if truth else []
    )
    project, answer = run(describe_parallel, update=value)
    assert answer["success"] is True
    assert project.saved == (1 if truth else 0)
    if truth:
        assert project.catalog["nodes"]["model.p.a"]["columns"] == {
            "id": {"type": "INTEGER", "index": 0, "name": "id", "comment": None}
        }


def test_folders_given_as_path_objects_become_text(project, tmp_path):
    assert project.dbt_root_path == str(tmp_path / "proj")
    assert project.target_path == str(tmp_path / "out")
    assert project.deferral_target_path == str(tmp_path / "state")
    assert project.manifest_path == str(tmp_path / "out" / "manifest.json")

    results = tmp_path / "last_run"
    results.mkdir()
    (results / "run_results.json").write_text('{"results": []}')
    (tmp_path / "out").mkdir()
    project.dump_run_results_from_dir(results)
    assert project.get_run_results() == {"results": []}


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda p: p.get_node_list(("model.p.b",), 1, 1), ("model.p.b",)),
        (
            lambda p: sorted(p.get_ancestors_and_descendants(("model.p.b",), 1, 0)),
            ["model.p.a", "model.p.b"],
        ),
        (
            lambda p: p.generate_run_dbt_command(("run",), ("-s", "a"), 0, 1, 1)[:4],
            ["--no-write-json", "--no-use-colors", "run", "-s"],
        ),
        (
            lambda p: p.get_compiled_sql_path("model.p.a", 0, None, 1).endswith(
                "/run/p/models/a.sql"
            ),
            True,
        ),
    ],
    ids=[
        "one id in a tuple",
        "ids in a tuple",
        "words in tuples, flags as 0 and 1",
        "flags as 0 and 1",
    ],
)
def test_project_operations_take_tuples_and_numbers_for_flags(project, call, expected):
    assert call(project) == expected


def test_problem_records_keep_what_they_are_given():
    record = KestrovanCliError(7, "ParseError", b"msg", "duckdb", context={"sql": 1})
    assert (record.node_id, record.msg, record.context) == (7, b"msg", {"sql": 1})
    # Anything that is not SQL text gives the empty context, as before.
    assert build_sqlglot_context(b"select 1", ()) == {}
    assert build_sqlglot_context("select 1\n\n", (len,)) == {
        "sql": "select 1",
        "adj_rules": "[len]",
    }
    args = DBTArgs(Path("p"), Path("r"), threads="2")
    assert (args.profiles_dir, args.threads, args.vars) == (Path("p"), "2", {})


def test_utilities_take_path_objects_and_any_iterable(tmp_path):
    document = tmp_path / "doc.json"
    save_orjson(document, {"a": [1]})
    assert load_orjson(document) == {"a": [1]}

    @preserve_file_state(document)
    def scribble():
        document.write_text("{}")

    scribble()
    assert load_orjson(document) == {"a": [1]}
    with cd(tmp_path):
        assert Path.cwd() == tmp_path

    assert get_values_after(("a", "--x", "b"), "--x") == ["b"]
    assert merge_dicts({"a": [1]}, {"a": [2]}) == {"a": [1, 2]}
    assert adjusted_round(Decimal("0.01234"), 2) == Decimal("0.012")
    dag = nx.DiGraph([("b", "a")])
    assert sorted(add_parents(dag, [[]], ["b"], [None], [True])[0]) == ["a", "b"]


EMPTY_ANSWER = {"success": True, "stdout": [], "stderr": ""}


def stand_in_project():
    """What the node drivers read of a project for no nodes: its dialect and pool size."""
    return types.SimpleNamespace(dialect="duckdb", max_threads=4)


def model_graph():
    graph = nx.DiGraph()
    graph.add_edge("model.p.b", "model.p.a")
    return graph


CALLS = {
    "describe: stand-in project, tuple of ids, 0/1 flags": (
        lambda: describe_parallel(stand_in_project(), (), update=1, defer=0),
        EMPTY_ANSWER,
    ),
    "preview: stand-in project, tuple of ids, 0 flags": (
        lambda: query_preview_parallel(stand_in_project(), (), None, 5, recompile=0, defer=0),
        EMPTY_ANSWER,
    ),
    "validate: stand-in project, tuple of ids, 0/1 flags": (
        lambda: get_validation_parallel(
            stand_in_project(), (), recompile=0, only_check_database=1, defer=0
        ),
        EMPTY_ANSWER,
    ),
    "node list: tuple of ids": (
        lambda: parse.get_node_list(("model.p.b", "model.p.gone"), model_graph()),
        ["model.p.b"],
    ),
    "selection: tuple of ids": (
        lambda: sorted(parse.filter_model_graph(model_graph(), ("model.p.b",), 0, 0)[3]),
        ["model.p.a", "model.p.b"],
    ),
    "names back: tuple of names": (
        lambda: parse.revert_names(("p_____x.COL",), {"p_____x": "p.x"}, {"p.x": "model.p.x"}),
        ["model.p.x.col"],
    ),
    "qualification: 0/1 flags": (
        lambda: custom_qualify.qualify(
            sqlglot.parse_one("SELECT col FROM tbl"),
            schema={"tbl": {"col": "INT"}},
            expand_alias_refs=1,
            isolate_tables=0,
            quote_identifiers=0,
            identify=0,
        ).sql(),
        "SELECT tbl.col AS col FROM tbl AS tbl",
    ),
}


@pytest.mark.parametrize("call, expected", CALLS.values(), ids=CALLS.keys())
def test_loose_values_are_taken_as_before(call, expected):
    assert call() == expected


def test_parents_of_a_tuple_are_a_tuple():
    column = sqlglot.parse_one("SELECT a FROM t").find(sqlglot.exp.Column)
    parents = parse.get_parents((column,))
    assert isinstance(parents, tuple)
    assert parents[0] is column and isinstance(parents[-1], sqlglot.exp.Select)


def test_path_objects_are_taken_for_paths(tmp_path):
    event = tmp_path / "event.json"
    event.write_text(json.dumps({"review": {"pull_request_url": "u"}}))
    assert GithubEvent.from_path(event).is_review
    # No change set leaves the schema file unopened: here, a file that does not exist.
    assert modify_yaml(tmp_path / "missing.yml", None) is None
    assert not (tmp_path / "missing.yml").exists()


def test_transition_takes_stand_in_projects():
    before, after = types.SimpleNamespace(), types.SimpleNamespace()
    transition = DBTTransition(before, after, defer=0, deps=0)
    assert transition.before is before and transition.after is after
    assert transition.defer is False
