"""The signatures of the features, the CI flow and the editor name the types their callers pass,
but nothing is checked at call time: a stand-in for a project, a tuple where a list is named,
0 or 1 for a flag and a path object for a path are taken as they always were."""

import json
import types

import networkx as nx
import pytest
import sqlglot

from kestrovan.cli.ci.github_models import GithubEvent
from kestrovan.cli.lineage import custom_qualify, parse
from kestrovan.cli.modify_yaml import modify_yaml
from kestrovan.cli.preview.describe import describe_parallel
from kestrovan.cli.preview.query import query_preview_parallel
from kestrovan.cli.preview.validate import get_validation_parallel
from kestrovan.cli.transition import DBTTransition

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
