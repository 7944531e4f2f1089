"""The types that the signatures name check nothing at call time: the forms of arguments that the
code has always taken beyond them (a path object for a folder, a tuple of node ids, 0 and 1 for a
flag) still give the same results. A value that the code cannot convert is refused naming the
argument and what it takes."""

import json
from decimal import Decimal
from pathlib import Path

import networkx as nx
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lib.errors import KestrovanCliError, build_sqlglot_context
from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.lineage.parse import filter_model_graph, get_table_lineage_only, polyparse
from kestrovan.cli.project import DBTArgs, DBTProject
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

MANIFEST = {
    "nodes": {
        "model.p.a": {"original_file_path": "models/a.sql"},
        "model.p.b": {"original_file_path": "models/b.sql"},
    },
    "sources": {},
    "parent_map": {"model.p.a": [], "model.p.b": ["model.p.a"]},
}


@pytest.fixture
def project(make_root, tmp_path):
    root = make_root()
    made = DBTProject(
        dbt_root_path=root,
        dialect="duckdb",
        version="1.8",
        target_path=tmp_path / "out",
        deferral_target_path=tmp_path / "state",
        not_a_parameter=1,
    )
    made.manifest = json.loads(json.dumps(MANIFEST))
    return made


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
