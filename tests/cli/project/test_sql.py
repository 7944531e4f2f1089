"""The compiled and run SQL of a project's nodes: where it lies, and when it is compiled or read
(with nothing built, the lookup parses for the manifest and compiles the node)."""

import json
import os
import textwrap

import pytest

from kestrovan.cli.lib.errors import KestrovanCliError, KestrovanErrorType
from kestrovan.cli.project import DBTProject

pytestmark = pytest.mark.usefixtures("clean_env")


LOOKUP_MANIFEST = {
    "nodes": {
        "model.shop.orders": {"original_file_path": "models/marts/orders.sql"},
        "model.shop.both": {"original_file_path": "models/enabled.sql"},
        "model.dep.shared": {"original_file_path": "models/shared.sql"},
    },
    "sources": {},
    "disabled": {
        "model.shop.old": [
            {"original_file_path": "models/old_v2.sql"},
            {"original_file_path": "models/old_v1.sql"},
        ],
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
    return {
        "node_id": node_id,
        "type": "FileNotFoundError",
        "msg": msg,
        "dialect": "duckdb",
        "context": None,
    }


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
    assert error_dicts(errors) == [
        not_found("model.shop.gone", "Node not found: gone"),
        not_found("model.shop.nowhere", "Node not found: nowhere"),
    ]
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
        "compiled/shop/models/new.sql"
    )


# Read as dbt wrote it: carriage returns (which Jinja may put into a literal or a quoted name)
# stay as they are.
@pytest.mark.parametrize(
    "text", ["select 1 as id\n", "", "select 'a\r\nb' as \"c\rd\"\r\nfrom t\r"]
)
@pytest.mark.parametrize("run_if_necessary", [True, False])
def test_existing_file_is_read_without_dbt(lookup, text, run_if_necessary):
    project, compiles, write_sql, _ = lookup
    write_sql("shop/models/marts/orders.sql", text)
    errors = []
    assert (
        project.get_compiled_sql(
            "model.shop.orders", errors=errors, run_if_necessary=run_if_necessary
        )
        == text
    )
    assert errors == [] and compiles == []


def test_missing_file_is_compiled(lookup):
    project, compiles, _, writes = lookup
    path = project.get_compiled_sql_path("model.shop.orders")
    writes[path] = "select 2"
    errors = []
    assert project.get_compiled_sql("model.shop.orders", errors=errors) == "select 2"
    assert errors == []
    assert compiles == [
        (
            ["model.shop.orders"],
            {"write_json": True, "dbt_cache": False, "update_manifest": False, "defer": False},
        )
    ]


def test_defer_compiles_even_when_the_file_exists(lookup):
    project, compiles, write_sql, writes = lookup
    path = write_sql("shop/models/marts/orders.sql", "select 'old'")
    assert project.get_compiled_sql("model.shop.orders", defer=True) == "select 'old'"
    writes[path] = "select 'deferred'"
    assert project.get_compiled_sql("model.shop.orders", defer=True) == "select 'deferred'"
    assert [kwargs for _, kwargs in compiles] == [
        {"write_json": True, "dbt_cache": False, "update_manifest": True, "defer": True}
    ] * 2
    # Deferral asks for a compile, which run_if_necessary False still forbids.
    writes[path] = "select 'not again'"
    assert (
        project.get_compiled_sql("model.shop.orders", defer=True, run_if_necessary=False)
        == "select 'deferred'"
    )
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
    assert (
        project.get_compiled_sql("model.shop.orders", errors=errors, run_if_necessary=False) is None
    )
    assert error_dicts(errors) == [
        not_found("model.shop.orders", "Compiled SQL not found for orders")
    ]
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
    monkeypatch.setattr(
        project, "generate_run_sql_files", lambda: generated.append(1), raising=False
    )
    errors = []
    assert project.get_compiled_sql("model.shop.orders", errors=errors, get_run_sql=True) is None
    assert error_dicts(errors) == [not_found("model.shop.orders", "Run SQL not found for orders")]
    assert generated == [1] and compiles == []
    # Even with compiling not allowed, run SQL is generated; an existing file is read.
    write_sql("shop/models/marts/orders.sql", "select 'run'", base="run")
    assert (
        project.get_compiled_sql("model.shop.orders", get_run_sql=True, run_if_necessary=False)
        == "select 'run'"
    )
    assert generated == [1]


@pytest.mark.dbt
def test_real_compile_through_the_lookup(tiny_project):
    # Nothing built yet: the lookup parses for the manifest, then compiles the one model.
    project = DBTProject(dbt_root_path=str(tiny_project), dialect="duckdb", version="1.8")
    errors = []
    sql = project.get_compiled_sql("model.tiny.expensive_items", errors=errors)
    assert errors == []
    assert textwrap.dedent(sql).strip() == (
        'select id, name from "tiny"."main"."stg_items" where price > 4'
    )
    assert os.path.exists(
        os.path.join(project.compiled_sql_path, "tiny", "models", "expensive_items.sql")
    )
