"""DBTProject artifacts (manifest, catalog, run results), the model graph, relation names,
compiled SQL lookup and copies of a record in spawned processes."""

import json
import multiprocessing
import os
import stat

import orjson
import pytest

from kestrovan.cli.lib.errors import KestrovanCliError, KestrovanErrorType
from kestrovan.cli.project import DBTProject

pytestmark = pytest.mark.usefixtures("clean_env")


@pytest.fixture
def project(make_root):
    return DBTProject(dbt_root_path=str(make_root()), dialect="duckdb", version="1.8")


@pytest.fixture
def producer(monkeypatch, write_json):
    """Stand in for the dbt run that writes an artifact: producer(project, operation, path_member,
    writes=True) replaces the operation, which then writes {"run": n} on its n-th call.
    Returns the list of calls."""

    def install(project, operation, path_member, writes=True):
        calls = []

        def run(*args, **kwargs):
            calls.append((args, kwargs))
            if writes:
                write_json(getattr(project, path_member), {"nodes": {}, "run": len(calls)})
            return ("", "", True)

        monkeypatch.setattr(project, operation, run, raising=False)
        return calls

    return install


ARTIFACTS = [
    pytest.param("manifest", "mount_manifest", "manifest_path", "dbt_parse", id="manifest"),
    pytest.param("catalog", "mount_catalog", "catalog_path", "dbt_docs_generate", id="catalog"),
]


# --- manifest and catalog -------------------------------------------------------------------------


@pytest.mark.parametrize("member,mount,path_member,operation", ARTIFACTS)
class TestMount:
    def test_defaults_read_once(self, project, producer, write_json, member, mount, path_member,
                                operation):
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)()
        write_json(getattr(project, path_member), {"nodes": {}, "version": 2})
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "version": 1}
        assert calls == []

    def test_force_read_rereads_without_dbt(self, project, producer, write_json, member, mount,
                                            path_member, operation):
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)()
        write_json(getattr(project, path_member), {"nodes": {}, "version": 2})
        getattr(project, mount)(force_read=True)
        assert getattr(project, member) == {"nodes": {}, "version": 2}
        assert calls == []

    def test_force_run_always_runs(self, project, producer, write_json, member, mount,
                                   path_member, operation):
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)(force_run=True)
        assert getattr(project, member) == {"nodes": {}, "run": 1}
        getattr(project, mount)(force_run=True)
        assert getattr(project, member) == {"nodes": {}, "run": 2}
        # The producer is called without arguments.
        assert calls == [((), {}), ((), {})]

    def test_missing_file_runs_once(self, project, producer, member, mount, path_member,
                                    operation):
        calls = producer(project, operation, path_member)
        getattr(project, mount)()
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 1}
        assert len(calls) == 1

    def test_read_false(self, project, producer, member, mount, path_member, operation):
        calls = producer(project, operation, path_member)
        # Missing file: produced, not loaded.
        getattr(project, mount)(read=False)
        assert len(calls) == 1 and not hasattr(project, member)
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 1}
        # Unforced with a loaded member: nothing happens, the member stays.
        getattr(project, mount)(read=False)
        assert hasattr(project, member)
        # Forced read with read False drops it without a run; the next mount reads again.
        getattr(project, mount)(read=False, force_read=True)
        assert len(calls) == 1 and not hasattr(project, member)
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 1} and len(calls) == 1
        getattr(project, mount)(read=False, force_run=True)
        assert len(calls) == 2 and not hasattr(project, member)

    def test_producer_writes_nothing(self, project, producer, member, mount, path_member,
                                     operation):
        calls = producer(project, operation, path_member, writes=False)
        with pytest.raises(FileNotFoundError) as excinfo:
            getattr(project, mount)()
        assert excinfo.value.filename == getattr(project, path_member)
        assert len(calls) == 1 and not hasattr(project, member)

    def test_damaged_file_is_built_again(self, project, producer, write_json, member, mount,
                                         path_member, operation):
        # A file cut short (a run killed while dbt wrote it) counts as missing: dbt builds it
        # again, also on a forced read, instead of every later call failing on it.
        calls = producer(project, operation, path_member)
        write_json(getattr(project, path_member), {"nodes": {}, "version": 1})
        getattr(project, mount)()
        with open(getattr(project, path_member), "w") as file:
            file.write('{"version": ')
        getattr(project, mount)(force_read=True)
        assert getattr(project, member) == {"nodes": {}, "run": 1} and len(calls) == 1
        del project.__dict__[member]
        with open(getattr(project, path_member), "w") as file:
            file.write("")
        getattr(project, mount)()
        assert getattr(project, member) == {"nodes": {}, "run": 2} and len(calls) == 2

    @pytest.mark.parametrize("left", [None, '{"nodes": {'], ids=["missing", "damaged"])
    def test_failed_build_reports_dbt_failure(self, project, monkeypatch, member, mount,
                                              path_member, operation, left):
        # The run that was to build the file failed and left none (or a damaged one): the
        # error is dbt's, not the missing file; the member keeps its state.
        path = getattr(project, path_member)
        if left is not None:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(left)
        output = ("12:00:00  Encountered an error:\nRuntime Error\n  The profile 'tiny' does "
                  "not have a target named 'prod'.\n")
        monkeypatch.setattr(project, operation, lambda: (output, "", False), raising=False)
        with pytest.raises(Exception) as excinfo:
            getattr(project, mount)()
        message = str(excinfo.value)
        assert type(excinfo.value) is Exception
        assert path in message and "does not have a target named 'prod'" in message
        assert not hasattr(project, member)
        # Without a marker in its output, the run's error text is the message.
        monkeypatch.setattr(project, operation, lambda: ("", "[Errno 28] No space left", False),
                            raising=False)
        with pytest.raises(Exception, match=r"failed: \[Errno 28\] No space left"):
            getattr(project, mount)()


def test_catalog_force_flags_by_position(project, producer, write_json):
    # mount_catalog's flags stand as (read, force_run, force_read).
    calls = producer(project, "dbt_docs_generate", "catalog_path")
    write_json(project.catalog_path, {"nodes": {}, "version": 1})
    project.mount_catalog(True, True, False)
    assert project.catalog == {"nodes": {}, "run": 1}
    write_json(project.catalog_path, {"nodes": {}, "version": 2})
    project.mount_catalog(True, False, True)
    assert project.catalog == {"nodes": {}, "version": 2} and len(calls) == 1


CATALOG = {
    "metadata": {"dbt_version": "1.8.10"},
    "nodes": {
        "model.p.orders": {"unique_id": "model.p.orders",
                           "columns": {"ID": {"type": "INTEGER", "index": 1, "name": "ID",
                                              "comment": None}}},
        "model.p.customers": {"unique_id": "model.p.customers",
                              "columns": {"NAME": {"type": "TEXT", "index": 1, "name": "NAME",
                                                   "comment": None}}},
    },
    "sources": {},
}


def test_save_catalog_writes_the_change_compactly(project, producer, write_json):
    calls = producer(project, "dbt_docs_generate", "catalog_path")
    path = project.catalog_path
    write_json(path, CATALOG)
    os.chmod(path, 0o640)
    project.mount_catalog()
    columns = {"id": {"type": "BIGINT", "index": 0, "name": "id", "comment": None}}
    project.catalog["nodes"]["model.p.orders"]["columns"] = columns
    project.save_catalog()

    expected = json.loads(json.dumps(CATALOG))
    expected["nodes"]["model.p.orders"]["columns"] = columns
    with open(path, "rb") as file:
        assert file.read() == orjson.dumps(expected)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert calls == []
    # No temporary file left beside it (the target directory's lock file stays, by design).
    assert sorted(os.listdir(os.path.dirname(path))) == [".kestrovan.lock", "catalog.json"]


def test_save_catalog_loads_or_generates_first(project, producer, write_json):
    write_json(project.catalog_path, CATALOG)
    project.save_catalog()
    with open(project.catalog_path, "rb") as file:
        assert file.read() == orjson.dumps(CATALOG)
    os.remove(project.catalog_path)
    del project.catalog
    calls = producer(project, "dbt_docs_generate", "catalog_path")
    project.save_catalog()
    assert len(calls) == 1 and project.catalog == {"nodes": {}, "run": 1}


# --- run results ----------------------------------------------------------------------------------


def test_run_results_absent_none_and_loaded(project, write_json):
    assert not hasattr(project, "run_results")
    assert project.get_run_results() is None
    assert hasattr(project, "run_results") and project.run_results is None
    write_json(project.run_results_path, {"results": [{"status": "success"}]})
    assert project.get_run_results() == {"results": [{"status": "success"}]}
    write_json(project.run_results_path, {"results": []})
    assert project.get_run_results() == {"results": []}
    assert project.run_results == {"results": []}
    os.remove(project.run_results_path)
    assert project.get_run_results() is None and hasattr(project, "run_results")


def test_unreadable_run_results_keep_earlier_value(project, write_json):
    write_json(project.run_results_path, {"results": []})
    project.get_run_results()
    with open(project.run_results_path, "w") as file:
        file.write("not json")
    with pytest.raises(orjson.JSONDecodeError):
        project.get_run_results()
    assert project.run_results == {"results": []}


# A damaged artifact names its file and what is wrong with it, whichever of the three it is. A
# manifest or catalog that is not valid JSON is built again instead (see TestMount), so the JSON
# damage is shown on run results, and on the others after a build that leaves the damage.
DAMAGED_ARTIFACTS = {
    "manifest": (lambda p: p.mount_manifest(), "manifest_path", "nodes", "dbt_parse"),
    "catalog": (lambda p: p.mount_catalog(), "catalog_path", "nodes", "dbt_docs_generate"),
    "run results": (lambda p: p.get_run_results(), "run_results_path", "results", None),
}
DAMAGE = {
    # text of the file, kind of error, what the message says is wrong
    "truncated": ('{"nodes": {"model.p.a": {"name": "a"', orjson.JSONDecodeError,
                  "not valid JSON"),
    "not JSON": ("<html>Bad gateway</html>", orjson.JSONDecodeError, "not valid JSON"),
    "no top-level key": ('{"metadata": {}}', ValueError, "is missing"),
    "not an object": ("[]", ValueError, "a JSON object was expected"),
}


@pytest.mark.parametrize("artifact", DAMAGED_ARTIFACTS)
@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_artifact_names_the_file_and_the_damage(project, monkeypatch, artifact, damage):
    load, path_member, key, producer = DAMAGED_ARTIFACTS[artifact]
    text, kind, what = DAMAGE[damage]
    path = getattr(project, path_member)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    if producer is not None:
        # A build that succeeds but leaves the file as it was.
        monkeypatch.setattr(project, producer, lambda: ("", "", True), raising=False)
    with pytest.raises(kind) as excinfo:
        load(project)
    message = str(excinfo.value)
    assert path in message and what in message
    if damage == "no top-level key":
        assert f'"{key}"' in message


NODE = {"unique_id": "model.p.a", "name": "a", "resource_type": "model",
        "original_file_path": "models/a.sql", "relation_name": '"db"."main"."a"',
        "config": {"materialized": "view"}}
# Whole JSON, wrong inside: each case is (artifact, document, key path named, form expected).
WRONG_INSIDE = {
    "manifest nodes as a list": (
        "manifest", {"nodes": []}, '["nodes"]', "a mapping"),
    "manifest node as text": (
        "manifest", {"nodes": {"model.p.a": "model a"}}, '["nodes"]["model.p.a"]', "a mapping"),
    "manifest file path as a number": (
        "manifest", {"nodes": {"model.p.a": {**NODE, "original_file_path": 3}}},
        '["nodes"]["model.p.a"]["original_file_path"]', "text"),
    "manifest relation name as a list": (
        "manifest", {"nodes": {}, "sources": {"source.p.s.t": {**NODE, "relation_name": []}}},
        '["sources"]["source.p.s.t"]["relation_name"]', "text or null"),
    "manifest parent map entry as text": (
        "manifest", {"nodes": {"model.p.a": NODE}, "parent_map": {"model.p.a": "model.p.b"}},
        '["parent_map"]["model.p.a"]', "a list"),
    "manifest disabled entry as a mapping": (
        "manifest", {"nodes": {}, "disabled": {"model.p.a": NODE}}, '["disabled"]["model.p.a"]',
        "a list"),
    "catalog nodes as a list": (
        "catalog", {"nodes": [], "sources": {}}, '["nodes"]', "a mapping"),
    "catalog columns as a list": (
        "catalog", {"nodes": {"model.p.a": {"unique_id": "model.p.a", "columns": ["id"]}}},
        '["nodes"]["model.p.a"]["columns"]', "a mapping"),
    "catalog column type as a number": (
        "catalog", {"nodes": {}, "sources": {"source.p.s.t": {"columns": {"id": {"type": 4}}}}},
        '["sources"]["source.p.s.t"]["columns"]["id"]["type"]', "text or null"),
    "run results as a mapping": (
        "run results", {"results": {"model.p.a": {}}}, '["results"]', "a list"),
    "run result status as a number": (
        "run results", {"results": [{"unique_id": "model.p.a", "status": 1}]},
        '["results"][0]["status"]', "text"),
}


@pytest.mark.parametrize("case", WRONG_INSIDE)
def test_artifact_wrong_inside_names_the_file_and_the_key(project, write_json, case):
    artifact, document, keys, expected = WRONG_INSIDE[case]
    load, path_member, _, _ = DAMAGED_ARTIFACTS[artifact]
    path = getattr(project, path_member)
    write_json(path, document)
    with pytest.raises(ValueError) as excinfo:
        load(project)
    message = str(excinfo.value)
    assert path in message and f"{keys} must be {expected}, not " in message, message


def test_artifact_checks_accept_what_dbt_writes(project, write_json):
    # Nulls where dbt writes them, keys the program does not read, absent optional sections.
    manifest = {"nodes": {"model.p.a": {**NODE, "alias": None, "database": None, "extra": [1]}},
                "sources": {}, "disabled": None, "parent_map": {"model.p.a": []}}
    write_json(project.manifest_path, manifest)
    project.mount_manifest()
    assert project.manifest == manifest
    catalog = {"nodes": {"model.p.a": {"unique_id": "model.p.a",
                                       "columns": {"id": {"type": None, "index": 0}}}}}
    write_json(project.catalog_path, catalog)
    project.mount_catalog()
    assert project.catalog == catalog


def test_dump_run_results_names_a_damaged_file(project, tmp_path):
    earlier = tmp_path / "earlier"
    earlier.mkdir()
    (earlier / "run_results.json").write_text('{"results": [')
    with pytest.raises(orjson.JSONDecodeError, match="run_results.json"):
        project.dump_run_results_from_dir(str(earlier))
    assert not os.path.exists(project.run_results_path)


def test_dump_run_results_from_dir(project, tmp_path, write_json):
    earlier = tmp_path / "earlier_run"
    earlier.mkdir()
    with pytest.raises(FileNotFoundError):
        project.dump_run_results_from_dir(str(earlier))
    assert not hasattr(project, "run_results")

    document = {"results": [{"unique_id": "model.p.a", "status": "error"}], "elapsed_time": 1.5}
    write_json(earlier / "run_results.json", document)
    os.makedirs(project.target_path)
    project.dump_run_results_from_dir(str(earlier))
    assert project.run_results == document
    with open(project.run_results_path, "rb") as file:
        assert file.read() == orjson.dumps(document)
    assert project.get_run_results() == document

    with pytest.raises(FileNotFoundError):
        project.dump_run_results_from_dir(str(tmp_path / "nowhere"))
    assert project.run_results == document


def test_dump_run_results_without_target_directory(project, tmp_path, write_json):
    earlier = tmp_path / "earlier_run"
    write_json(earlier / "run_results.json", {"results": []})
    with pytest.raises(FileNotFoundError):
        project.dump_run_results_from_dir(str(earlier))
    # The member is set before the write fails.
    assert project.run_results == {"results": []}


# --- model graph ----------------------------------------------------------------------------------

PARENT_MAP = {
    "model.p.base": [],
    "model.p.stg_orders": ["model.p.base", "source.p.raw.orders"],
    "model.p.stg_customers": ["seed.p.raw_customers"],
    "model.p.orders": ["model.p.stg_orders", "model.p.stg_customers"],
    # A chain through two removed nodes, and a fan-in to a removed node.
    "semantic_model.p.sm": ["model.p.orders", "model.p.stg_customers"],
    "metric.p.revenue": ["semantic_model.p.sm"],
    "model.p.final": ["metric.p.revenue"],
    "model.p.top": ["model.p.final"],
    "analysis.p.report": ["model.p.orders"],
    "snapshot.p.snap": ["source.p.raw.customers"],
    "test.p.not_null_orders.abc": ["model.p.orders", "model.p.stg_orders"],
    "exposure.p.dashboard": ["model.p.top"],
    "seed.p.raw_customers": [],
    "source.p.raw.orders": [],
    "source.p.raw.customers": [],
    "model.p.lonely": [],
}

EDGES = {
    ("model.p.stg_orders", "model.p.base"),
    ("model.p.orders", "model.p.stg_orders"),
    ("model.p.orders", "model.p.stg_customers"),
    ("model.p.final", "model.p.orders"),
    ("model.p.final", "model.p.stg_customers"),
    ("model.p.top", "model.p.final"),
    ("analysis.p.report", "model.p.orders"),
}
SOURCE_EDGES = {
    ("model.p.stg_orders", "source.p.raw.orders"),
    ("model.p.stg_customers", "seed.p.raw_customers"),
    ("snapshot.p.snap", "source.p.raw.customers"),
}


def graph_project(make_root, write_json, parent_map=PARENT_MAP, name="proj"):
    project = DBTProject(dbt_root_path=str(make_root(name=name)), dialect="duckdb",
                         version="1.8")
    write_json(project.manifest_path, {"nodes": {}, "sources": {}, "parent_map": parent_map})
    return project


@pytest.mark.parametrize("include_sources", [False, True])
def test_model_graph(make_root, write_json, include_sources):
    project = graph_project(make_root, write_json)
    project.build_model_graph(include_sources=include_sources)
    graph = project.model_graph
    expected = EDGES | (SOURCE_EDGES if include_sources else set())
    assert set(graph.edges) == expected
    kept = {"model.p.base", "model.p.stg_orders", "model.p.stg_customers", "model.p.orders",
            "model.p.final", "model.p.top", "analysis.p.report", "snapshot.p.snap",
            "model.p.lonely"}
    if include_sources:
        kept |= {"seed.p.raw_customers", "source.p.raw.orders", "source.p.raw.customers"}
    assert set(graph.nodes) == kept
    assert all(not data for *_, data in graph.edges(data=True))


def test_model_graph_independent_of_order(make_root, write_json):
    first = graph_project(make_root, write_json)
    backwards = graph_project(make_root, write_json, dict(reversed(PARENT_MAP.items())),
                              name="backwards")
    shuffled = dict(sorted(PARENT_MAP.items(), key=lambda item: item[0][::-1]))
    third = graph_project(make_root, write_json, shuffled, name="shuffled")
    for project in (first, backwards, third):
        project.build_model_graph()
    assert set(first.model_graph.edges) == set(backwards.model_graph.edges) == \
        set(third.model_graph.edges) == EDGES


def test_model_graph_is_cached_until_rebuild(make_root, write_json, monkeypatch):
    project = graph_project(make_root, write_json)
    project.build_model_graph()
    graph = project.model_graph
    project.build_model_graph(include_sources=True)
    assert project.model_graph is graph
    assert "seed.p.raw_customers" not in graph
    project.build_model_graph(include_sources=True, rebuild=True)
    assert project.model_graph is not graph
    assert set(project.model_graph.edges) == EDGES | SOURCE_EDGES


def test_model_graph_without_parent_map(project, write_json):
    write_json(project.manifest_path, {"nodes": {}})
    with pytest.raises(ValueError) as excinfo:
        project.build_model_graph()
    assert project.manifest_path in str(excinfo.value)
    assert '"parent_map" is missing' in str(excinfo.value)
    assert not hasattr(project, "model_graph")


@pytest.mark.parametrize(
    "node_ids,predecessor_depth,successor_depth,expected",
    [
        (["model.p.final"], 0, 0, {"model.p.final"}),
        (["model.p.final"], 1, 0, {"model.p.final", "model.p.orders", "model.p.stg_customers"}),
        (["model.p.final"], 2, 0, {"model.p.final", "model.p.orders", "model.p.stg_customers",
                                   "model.p.stg_orders"}),
        (["model.p.final"], None, 0, {"model.p.final", "model.p.orders",
                                      "model.p.stg_customers", "model.p.stg_orders",
                                      "model.p.base"}),
        (["model.p.final"], 0, 1, {"model.p.final", "model.p.top"}),
        (["model.p.orders"], 0, None, {"model.p.orders", "model.p.final", "model.p.top",
                                       "analysis.p.report"}),
        (["model.p.stg_orders"], 1, 1, {"model.p.stg_orders", "model.p.base", "model.p.orders"}),
        (["model.p.base", "model.p.top"], 0, 0, {"model.p.base", "model.p.top"}),
        (["model.p.top", "model.p.top"], 0, 0, {"model.p.top"}),
        (["model.p.top", "source.p.raw.orders", "seed.p.raw_customers"], 0, 0, {"model.p.top"}),
        (["test.p.not_null_orders.abc"], 0, 0, {"test.p.not_null_orders.abc"}),
    ],
)
def test_ancestors_and_descendants(make_root, write_json, node_ids, predecessor_depth,
                                   successor_depth, expected):
    project = graph_project(make_root, write_json)
    result = project.get_ancestors_and_descendants(node_ids, predecessor_depth, successor_depth)
    assert sorted(result) == sorted(expected)
    assert len(result) == len(set(result))
    # A graph is built without sources and kept.
    assert "source.p.raw.orders" not in project.model_graph


def test_ancestors_and_descendants_never_add_sources(make_root, write_json):
    project = graph_project(make_root, write_json)
    project.build_model_graph(include_sources=True)
    result = project.get_ancestors_and_descendants(["model.p.stg_orders", "model.p.stg_customers"],
                                                   None, 0)
    assert sorted(result) == ["model.p.base", "model.p.stg_customers", "model.p.stg_orders"]


def test_ancestors_of_an_unknown_node(make_root, write_json):
    import networkx

    project = graph_project(make_root, write_json)
    with pytest.raises(networkx.NetworkXError):
        project.get_ancestors_and_descendants(["test.p.not_null_orders.abc"], 1, 0)


# --- relation names -------------------------------------------------------------------------------

RELATION_MANIFEST = {
    "nodes": {
        "model.p.orders": {"database": "analytics", "schema": "prod", "alias": None,
                           "name": "orders", "relation_name": None},
        "model.p.daily": {"database": "analytics", "schema": "prod", "alias": "daily_orders",
                          "name": "daily", "relation_name": None},
        "model.p.rendered": {"database": "x", "schema": "y", "name": "z",
                             "relation_name": '"Analytics"."Prod"."Rendered"'},
        "model.p.no_schema": {"database": "analytics", "schema": None, "alias": "a",
                              "name": "no_schema", "relation_name": None},
        "model.p.no_database": {"schema": "prod", "name": "no_database"},
        "model.p.empty_alias": {"database": "", "schema": "prod", "alias": "",
                                "name": "empty_alias"},
        "seed.p.raw": {"database": "analytics", "schema": "seeds", "alias": "raw",
                       "name": "raw", "relation_name": None},
        "snapshot.p.snap": {"database": "analytics", "schema": "snaps", "alias": None,
                            "name": "snap"},
        "model.p.blank": {},
        # Only "sources" holds source records.
        "source.p.raw.orders": {"database": "wrong", "schema": "wrong", "name": "wrong"},
    },
    "sources": {
        "source.p.raw.orders": {"database": "lake", "schema": "raw", "name": "orders",
                                "relation_name": None, "alias": None},
        "model.p.orders": {"database": "wrong", "schema": "wrong", "name": "wrong"},
    },
    "disabled": {
        "model.p.off": [{"database": "analytics", "schema": "prod", "name": "off"}],
    },
    "parent_map": {},
}

RELATION_CASES = [
    ("model.p.orders", "analytics.prod.orders", "`analytics`.`prod`.`orders`"),
    ("model.p.daily", "analytics.prod.daily_orders", "`analytics`.`prod`.`daily_orders`"),
    ("model.p.rendered", '"Analytics"."Prod"."Rendered"', '"Analytics"."Prod"."Rendered"'),
    ("model.p.no_schema", None, None),
    ("model.p.no_database", None, None),
    ("model.p.empty_alias", ".prod.", "``.`prod`.``"),
    ("seed.p.raw", "analytics.seeds.raw", "`analytics`.`seeds`.`raw`"),
    ("snapshot.p.snap", "analytics.snaps.snap", "`analytics`.`snaps`.`snap`"),
    ("source.p.raw.orders", "lake.raw.orders", "`lake`.`raw`.`orders`"),
    ("model.p.blank", None, None),
    ("model.p.off", None, None),
    ("model.p.missing", None, None),
    ("source.p.raw.missing", None, None),
]


@pytest.mark.parametrize("dialect", ["bigquery", "databricks", "snowflake", "redshift",
                                     "postgres", "duckdb"])
@pytest.mark.parametrize("node_id,plain,quoted", RELATION_CASES)
def test_relation_name(make_root, write_json, dialect, node_id, plain, quoted):
    project = DBTProject(dbt_root_path=str(make_root()), dialect=dialect, version="1.8")
    write_json(project.manifest_path, RELATION_MANIFEST)
    expected = quoted if dialect in ("bigquery", "databricks") else plain
    assert project.get_relation_name(node_id) == expected


def test_relation_name_with_dialect_enum(make_root, write_json):
    from kestrovan.cli.dbt.dialect import DBTDialect

    project = DBTProject(dbt_root_path=str(make_root()), dialect=DBTDialect.BIGQUERY,
                         version="1.8")
    write_json(project.manifest_path, RELATION_MANIFEST)
    assert project.get_relation_name("model.p.orders") == "`analytics`.`prod`.`orders`"


# --- compiled and run SQL -------------------------------------------------------------------------

LOOKUP_MANIFEST = {
    "nodes": {
        "model.shop.orders": {"original_file_path": "models/marts/orders.sql"},
        "model.shop.both": {"original_file_path": "models/enabled.sql"},
        "model.dep.shared": {"original_file_path": "models/shared.sql"},
    },
    "sources": {},
    "disabled": {
        "model.shop.old": [{"original_file_path": "models/old_v2.sql"},
                           {"original_file_path": "models/old_v1.sql"}],
        "model.shop.both": [{"original_file_path": "models/disabled.sql"}],
        "model.shop.gone": [],
    },
    "parent_map": {},
}


@pytest.fixture
def lookup(project, write_json, monkeypatch):
    """The project with the lookup manifest and a recording dbt_compile that writes nothing
    unless told: returns (project, compiles, write_sql)."""
    write_json(project.manifest_path, LOOKUP_MANIFEST)
    compiles = []
    writes = {}

    def compile_(node_ids, **kwargs):
        compiles.append((list(node_ids), kwargs))
        for path, text in writes.items():
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(text)
        return ("", "", True)

    monkeypatch.setattr(project, "dbt_compile", compile_, raising=False)

    def write_sql(relative, text, base="compiled"):
        path = os.path.join(project.target_path, base, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as file:
            file.write(text)
        return path

    return project, compiles, write_sql, writes


def error_dicts(errors):
    assert all(isinstance(error, KestrovanCliError) for error in errors)
    return [error.to_dict() for error in errors]


def not_found(node_id, msg):
    return {"node_id": node_id, "type": "FileNotFoundError", "msg": msg, "dialect": "duckdb",
            "context": None}


@pytest.mark.parametrize(
    "node_id,get_run_sql,expected",
    [
        ("model.shop.orders", False, "compiled/shop/models/marts/orders.sql"),
        ("model.shop.orders", True, "run/shop/models/marts/orders.sql"),
        ("model.dep.shared", False, "compiled/dep/models/shared.sql"),
        ("model.shop.old", False, "compiled/shop/models/old_v2.sql"),
        ("model.shop.both", False, "compiled/shop/models/enabled.sql"),
    ],
)
def test_compiled_sql_path(lookup, node_id, get_run_sql, expected):
    project, compiles, _, _ = lookup
    errors = []
    path = project.get_compiled_sql_path(node_id, errors=errors, get_run_sql=get_run_sql)
    assert path == os.path.join(project.target_path, expected)
    assert errors == [] and compiles == []


def test_unknown_nodes_are_recorded_in_call_order(lookup):
    project, compiles, _, _ = lookup
    errors = []
    assert project.get_compiled_sql_path("model.shop.gone", errors=errors) is None
    assert project.get_compiled_sql("model.shop.nowhere", errors=errors) is None
    assert error_dicts(errors) == [not_found("model.shop.gone", "Node not found: gone"),
                                   not_found("model.shop.nowhere", "Node not found: nowhere")]
    assert errors[0].type == KestrovanErrorType.FILE_NOT_FOUND
    assert compiles == []
    # Without a list the problem is dropped, not raised.
    assert project.get_compiled_sql("model.shop.nowhere") is None


def test_lookup_force_read_rereads_manifest(lookup, write_json):
    project, _, _, _ = lookup
    project.mount_manifest()
    manifest = json.loads(json.dumps(LOOKUP_MANIFEST))
    manifest["nodes"]["model.shop.new"] = {"original_file_path": "models/new.sql"}
    write_json(project.manifest_path, manifest)
    assert project.get_compiled_sql_path("model.shop.new") is None
    assert project.get_compiled_sql_path("model.shop.new", force_read=True).endswith(
        "compiled/shop/models/new.sql")


@pytest.mark.parametrize("text", ["select 1 as id\n", ""])
@pytest.mark.parametrize("run_if_necessary", [True, False])
def test_existing_file_is_read_without_dbt(lookup, text, run_if_necessary):
    project, compiles, write_sql, _ = lookup
    write_sql("shop/models/marts/orders.sql", text)
    errors = []
    assert project.get_compiled_sql("model.shop.orders", errors=errors,
                                    run_if_necessary=run_if_necessary) == text
    assert errors == [] and compiles == []


def test_missing_file_is_compiled(lookup):
    project, compiles, _, writes = lookup
    path = project.get_compiled_sql_path("model.shop.orders")
    writes[path] = "select 2"
    errors = []
    assert project.get_compiled_sql("model.shop.orders", errors=errors) == "select 2"
    assert errors == []
    assert compiles == [(["model.shop.orders"], {"write_json": True, "dbt_cache": False,
                                                 "update_manifest": False, "defer": False})]


def test_defer_compiles_even_when_the_file_exists(lookup):
    project, compiles, write_sql, writes = lookup
    path = write_sql("shop/models/marts/orders.sql", "select 'old'")
    assert project.get_compiled_sql("model.shop.orders", defer=True) == "select 'old'"
    writes[path] = "select 'deferred'"
    assert project.get_compiled_sql("model.shop.orders", defer=True) == "select 'deferred'"
    assert [kwargs for _, kwargs in compiles] == [
        {"write_json": True, "dbt_cache": False, "update_manifest": True, "defer": True}] * 2
    # Deferral asks for a compile, which run_if_necessary False still forbids.
    writes[path] = "select 'not again'"
    assert project.get_compiled_sql("model.shop.orders", defer=True,
                                    run_if_necessary=False) == "select 'deferred'"
    assert len(compiles) == 2


@pytest.mark.parametrize("node_id", ["model.shop.orders", "model.shop.old"])
def test_compile_that_writes_nothing(lookup, node_id):
    project, compiles, _, _ = lookup
    errors = []
    assert project.get_compiled_sql(node_id, errors=errors) is None
    name = node_id.rsplit(".", 1)[1]
    assert error_dicts(errors) == [not_found(node_id, f"Compiled SQL not found for {name}")]
    assert len(compiles) == 1


def test_no_compile_when_not_allowed(lookup):
    project, compiles, _, _ = lookup
    errors = []
    assert project.get_compiled_sql("model.shop.orders", errors=errors,
                                    run_if_necessary=False) is None
    assert error_dicts(errors) == [not_found("model.shop.orders",
                                             "Compiled SQL not found for orders")]
    assert compiles == []


def test_compile_step_file_errors_are_recorded(lookup, monkeypatch):
    project, _, _, _ = lookup

    def no_dbt(node_ids, **kwargs):
        raise FileNotFoundError(2, "No such file or directory", "dbt")

    monkeypatch.setattr(project, "dbt_compile", no_dbt, raising=False)
    errors = []
    assert project.get_compiled_sql("model.shop.orders", errors=errors) is None
    assert [e.msg for e in errors] == ["Compiled SQL not found for orders"]


def test_other_errors_propagate(lookup, monkeypatch):
    project, _, write_sql, _ = lookup
    os.makedirs(project.get_compiled_sql_path("model.shop.orders"))  # a folder, not a file
    with pytest.raises(IsADirectoryError):
        project.get_compiled_sql("model.shop.orders", errors=[])

    def broken(node_ids, **kwargs):
        raise RuntimeError("dbt runner broke")

    monkeypatch.setattr(project, "dbt_compile", broken, raising=False)
    with pytest.raises(RuntimeError, match="dbt runner broke"):
        project.get_compiled_sql("model.dep.shared", errors=[])


def test_run_sql(lookup, monkeypatch):
    project, compiles, write_sql, _ = lookup
    generated = []
    monkeypatch.setattr(project, "generate_run_sql_files", lambda: generated.append(1),
                        raising=False)
    errors = []
    assert project.get_compiled_sql("model.shop.orders", errors=errors, get_run_sql=True) is None
    assert error_dicts(errors) == [not_found("model.shop.orders", "Run SQL not found for orders")]
    assert generated == [1] and compiles == []
    # Even with compiling not allowed, run SQL is generated; an existing file is read.
    write_sql("shop/models/marts/orders.sql", "select 'run'", base="run")
    assert project.get_compiled_sql("model.shop.orders", get_run_sql=True,
                                    run_if_necessary=False) == "select 'run'"
    assert generated == [1]


# --- copies in spawned processes ------------------------------------------------------------------

MEMBERS = ["dbt_root_path", "dialect", "version", "version_tuple", "dbt1_5", "dbt1_6",
           "dbt_project_yml", "target_path", "manifest_path", "catalog_path", "compiled_sql_path",
           "run_sql_path", "run_results_path", "macro_path", "deferral_target_path",
           "dbt_profiles_dir", "manifest", "catalog", "model_graph", "run_results",
           "manifest_obj", "db", "connection", "packages_path"]


def describe_copy(project):
    """Runs in the spawned process: what the copy holds, and what it answers from it."""
    present = {name: hasattr(project, name) for name in MEMBERS}
    answers = {
        "type": type(project).__name__,
        "dialect": (type(project.dialect).__name__, str(project.dialect)),
        "target_path": project.target_path,
        "version_tuple": project.version_tuple,
        "max_threads": project.max_threads,
        "yml": dict(project.dbt_project_yml) if project.dbt_project_yml else None,
    }
    if hasattr(project, "manifest"):
        # Unforced mounts keep the copied manifest: the file is gone in the parent.
        answers["relation"] = project.get_relation_name("model.p.orders")
        answers["catalog_nodes"] = sorted(project.catalog["nodes"])
        answers["edges"] = sorted(project.model_graph.edges)
        answers["run_results"] = project.run_results
    else:
        answers["deferral"] = getattr(project, "deferral_target_path", "absent")
    project.manifest = "changed in the copy"
    return present, answers


def test_copies_in_spawned_processes(make_root, write_json, tmp_path):
    from kestrovan.cli.dbt.dialect import DBTDialect

    root = make_root()
    loaded = DBTProject(dbt_root_path=str(root), dialect=DBTDialect.SNOWFLAKE, version="1.6",
                        deferral_target_path=str(tmp_path / "state"))
    manifest = json.loads(json.dumps(RELATION_MANIFEST))
    manifest["parent_map"] = {"model.p.orders": ["model.p.base"], "model.p.base": []}
    write_json(loaded.manifest_path, manifest)
    write_json(loaded.catalog_path, CATALOG)
    loaded.mount_manifest()
    loaded.mount_catalog()
    loaded.build_model_graph()
    loaded.get_run_results()
    os.remove(loaded.manifest_path)

    bare = DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.4")

    context = multiprocessing.get_context("spawn")
    with context.Pool(2) as pool:
        results = pool.map(describe_copy, [loaded, bare])

    for project, (present, answers) in zip([loaded, bare], results):
        assert present == {name: hasattr(project, name) for name in MEMBERS}
        assert answers["type"] == "DBTProject"
        assert answers["dialect"] == (type(project.dialect).__name__, str(project.dialect))
        assert answers["target_path"] == project.target_path
        assert answers["version_tuple"] == project.version_tuple
        assert answers["max_threads"] == 4
        assert answers["yml"] == dict(project.dbt_project_yml)

    loaded_present, loaded_answers = results[0]
    assert loaded_present["manifest"] and loaded_present["catalog"]
    assert loaded_present["run_results"] and not loaded_present["manifest_obj"]
    assert loaded_answers["relation"] == "analytics.prod.orders"
    assert loaded_answers["catalog_nodes"] == sorted(CATALOG["nodes"])
    assert loaded_answers["edges"] == [("model.p.orders", "model.p.base")]
    assert loaded_answers["run_results"] is None
    bare_present, bare_answers = results[1]
    assert not bare_present["deferral_target_path"] and not bare_present["manifest"]
    assert bare_answers["deferral"] == "absent"
    # Nothing flows back.
    assert loaded.manifest == manifest and not hasattr(bare, "manifest")


def test_copy_is_independent(make_root):
    import copy
    import pickle

    project = DBTProject(dbt_root_path=str(make_root()), dialect="duckdb", version="1.8")
    project.catalog = {"nodes": {}}
    clone = pickle.loads(pickle.dumps(project))
    assert type(clone) is DBTProject and vars(clone) == vars(project)
    clone.catalog["nodes"]["x"] = 1
    assert project.catalog == {"nodes": {}}
    assert vars(copy.deepcopy(project)) == vars(project)
