"""DBTProject's dbt operations: parse (in-process, keeping dbt's manifest object, or as a child
before dbt 1.5), compile with its node selection, docs generate, and the node list."""

import os
import pickle

import pytest

from kestrovan.cli.project import DBTProject

pytestmark = pytest.mark.usefixtures("clean_env")


def test_parse_keeps_manifest_object_despite_stderr(project_at, fake_runner, monkeypatch):
    project = project_at("1.6")
    result = project.dbt_parse()
    # In-process parse: dbt's flag alone decides, the warning on stderr does not.
    assert tuple(result) == ("hello from dbt\n", "a warning\n", True)
    assert project.manifest_obj == "the-result"
    assert fake_runner.seen[0]["args"] == [
        "--no-use-colors",
        "--no-populate-cache",
        "parse",
        "--target-path",
        project.target_path,
    ]
    assert fake_runner.seen[0]["manifest"] is None


def test_failed_parse_keeps_earlier_manifest_object(project_at, monkeypatch):
    project = project_at("1.8")
    project.manifest_obj = "earlier"
    monkeypatch.setattr(
        project,
        "dbt_runner",
        lambda command, use_manifest_obj=False: ("", "", False, "new"),
        raising=False,
    )
    assert tuple(project.dbt_parse()) == ("", "", False)
    assert project.manifest_obj == "earlier"


@pytest.mark.parametrize("version", ["1.3", "1.4"])
def test_parse_before_1_5_runs_child(project_at, stand_in_runners, version):
    project = project_at(version)
    install, calls = stand_in_runners
    install(project, cli_result=("ok", "", True))
    assert tuple(project.dbt_parse()) == ("ok", "", True)
    assert calls[0][:2] == (
        "cli",
        [
            "--no-use-colors",
            "--no-anonymous-usage-stats",
            "--cache-selected-only",
            "parse",
            "--write-manifest",
            "--target-path",
            project.target_path,
        ],
    )
    assert not hasattr(project, "manifest_obj")


@pytest.mark.dbt
def test_real_parse_in_process(tiny_project):
    project = DBTProject(dbt_root_path=str(tiny_project), dialect="duckdb", version="1.8")
    cwd = os.getcwd()
    stdout, stderr, success = project.dbt_parse()
    assert success, stdout + stderr
    assert os.path.exists(project.manifest_path)
    assert type(project.manifest_obj).__name__ == "Manifest"
    assert "model.tiny.stg_items" in project.manifest_obj.nodes
    # The kept manifest object travels with a copy of the record.
    clone = pickle.loads(pickle.dumps(project))
    assert sorted(clone.manifest_obj.nodes) == sorted(project.manifest_obj.nodes)
    assert os.getcwd() == cwd
    assert "DBT_PROFILES_DIR" not in os.environ


GRAPH_MANIFEST = {
    "nodes": {"model.p.a": {}, "model.p.b": {}, "model.p.c": {}},
    "sources": {},
    "parent_map": {"model.p.a": [], "model.p.b": ["model.p.a"], "model.p.c": ["model.p.b"]},
}


@pytest.fixture
def recorded_runs(monkeypatch):
    """Replace run_dbt_command of a project by a recorder; returns (install, calls)."""
    calls = []

    def install(project, result=("", "", True)):
        def run(command, cli_args=None, **kwargs):
            calls.append((list(command), cli_args, kwargs))
            return result

        monkeypatch.setattr(project, "run_dbt_command", run, raising=False)

    return install, calls


@pytest.mark.parametrize(
    "node_ids,kwargs,command",
    [
        (
            ["model.p.orders"],
            {"predecessor_depth": 3, "successor_depth": 2},
            ["compile", "-f", "-s", "orders"],
        ),
        (None, {}, ["compile", "-f"]),
        ([], {}, ["compile", "-f"]),
        (["model.p.orders"], {"prevent_recursion": False}, ["compile", "-s", "orders"]),
        (["source.p.raw.orders"], {}, ["compile", "-f", "-s", "orders"]),
        (["model.p.a", "model.p.c"], {}, ["compile", "-f", "-s", "a", "c"]),
        (
            ["model.p.a", "model.p.c"],
            {"successor_depth": 1},
            ["compile", "-f", "-s", "a", "c", "b"],
        ),
    ],
)
def test_compile_command(project_at, recorded_runs, write_json, node_ids, kwargs, command):
    project = project_at("1.8")
    write_json(project.manifest_path, GRAPH_MANIFEST)
    install, calls = recorded_runs
    install(project)
    assert tuple(project.dbt_compile(node_ids, **kwargs)) == ("", "", True)
    [(sent, cli_args, sent_kwargs)] = calls
    # The bare names follow "-s" in the order the graph walk gives, which is not fixed.
    head = command[: command.index("-s") + 1] if "-s" in command else command
    assert sent[: len(head)] == head
    assert sorted(sent[len(head) :]) == sorted(command[len(head) :])
    assert cli_args is None
    assert sent_kwargs == {"write_json": True, "dbt_cache": False, "defer": False}
    # A selection of one id or none never needs the model graph.
    assert hasattr(project, "model_graph") == (node_ids is not None and len(node_ids) > 1)


def test_compile_rereads_manifest_even_when_the_run_fails(project_at, recorded_runs, write_json):
    project = project_at("1.8")
    install, calls = recorded_runs
    install(project, result=("", "Compilation Error", False))
    write_json(project.manifest_path, {"nodes": {"first": {}}})
    project.mount_manifest()
    write_json(project.manifest_path, {"nodes": {"second": {}}})
    result = project.dbt_compile(
        ["model.p.m"], write_json=False, dbt_cache=True, update_manifest=True, defer=True
    )
    assert tuple(result) == ("", "Compilation Error", False)
    assert calls[0][2] == {"write_json": False, "dbt_cache": True, "defer": True}
    assert project.manifest == {"nodes": {"second": {}}}


def test_compile_with_defer_and_no_deferral_directory(project_at, monkeypatch):
    project = project_at("1.8", deferral=False)
    started = []
    monkeypatch.setattr(project, "dbt_runner", lambda *a, **k: started.append(a), raising=False)
    with pytest.raises(Exception, match="No deferral target path specified"):
        project.dbt_compile(["model.p.m"], defer=True)
    assert started == []


@pytest.mark.parametrize(
    "dialect,compile_,command",
    [
        ("postgres", None, ["docs", "generate", "--no-compile"]),
        ("postgres", True, ["docs", "generate"]),
        ("snowflake", False, ["docs", "generate", "--no-compile"]),
        # dbt-duckdb builds its catalog only after a compile step, so DuckDB always compiles.
        ("duckdb", None, ["docs", "generate"]),
    ],
)
def test_docs_generate_command(project_at, recorded_runs, dialect, compile_, command):
    project = project_at("1.8", dialect=dialect)
    install, calls = recorded_runs
    install(project)
    if compile_ is None:
        project.dbt_docs_generate()
    else:
        project.dbt_docs_generate(compile=compile_)
    assert calls == [(command, None, {"write_json": True, "dbt_cache": True})]


def test_node_list(project_at, write_json):
    project = project_at("1.8")
    write_json(project.manifest_path, GRAPH_MANIFEST)
    # One id comes back as given, even one the manifest lacks; the same list object.
    one = ["model.p.nowhere"]
    assert project.get_node_list(one, 5, 5) is one
    # No ids: every node of the loaded manifest, which must be mounted first.
    with pytest.raises(AttributeError):
        project.get_node_list([], None, None)
    project.mount_manifest()
    assert project.get_node_list(None, 0, 0) == ["model.p.a", "model.p.b", "model.p.c"]
    assert sorted(project.get_node_list(["model.p.a", "model.p.b"], 0, None)) == [
        "model.p.a",
        "model.p.b",
        "model.p.c",
    ]
