"""The checks of what the program reads in each artifact: a manifest, catalog or run results whole
as JSON but wrong inside is refused naming the file and the key, and what dbt writes is taken."""

import pytest

from tests.cli.project.records import DAMAGED_ARTIFACTS

pytestmark = pytest.mark.usefixtures("clean_env")


NODE = {
    "unique_id": "model.p.a",
    "name": "a",
    "resource_type": "model",
    "original_file_path": "models/a.sql",
    "relation_name": '"db"."main"."a"',
    "config": {"materialized": "view"},
}
# Whole JSON, wrong inside: each case is (artifact, document, key path named, form expected).
WRONG_INSIDE = {
    "manifest nodes as a list": ("manifest", {"nodes": []}, '["nodes"]', "a mapping"),
    "manifest node as text": (
        "manifest",
        {"nodes": {"model.p.a": "model a"}},
        '["nodes"]["model.p.a"]',
        "a mapping",
    ),
    "manifest file path as a number": (
        "manifest",
        {"nodes": {"model.p.a": {**NODE, "original_file_path": 3}}},
        '["nodes"]["model.p.a"]["original_file_path"]',
        "text",
    ),
    "manifest relation name as a list": (
        "manifest",
        {"nodes": {}, "sources": {"source.p.s.t": {**NODE, "relation_name": []}}},
        '["sources"]["source.p.s.t"]["relation_name"]',
        "text or null",
    ),
    "manifest parent map entry as text": (
        "manifest",
        {"nodes": {"model.p.a": NODE}, "parent_map": {"model.p.a": "model.p.b"}},
        '["parent_map"]["model.p.a"]',
        "a list",
    ),
    "manifest disabled entry as a mapping": (
        "manifest",
        {"nodes": {}, "disabled": {"model.p.a": NODE}},
        '["disabled"]["model.p.a"]',
        "a list",
    ),
    "catalog nodes as a list": ("catalog", {"nodes": [], "sources": {}}, '["nodes"]', "a mapping"),
    "catalog columns as a list": (
        "catalog",
        {"nodes": {"model.p.a": {"unique_id": "model.p.a", "columns": ["id"]}}},
        '["nodes"]["model.p.a"]["columns"]',
        "a mapping",
    ),
    "catalog column type as a number": (
        "catalog",
        {"nodes": {}, "sources": {"source.p.s.t": {"columns": {"id": {"type": 4}}}}},
        '["sources"]["source.p.s.t"]["columns"]["id"]["type"]',
        "text or null",
    ),
    "run results as a mapping": (
        "run results",
        {"results": {"model.p.a": {}}},
        '["results"]',
        "a list",
    ),
    "run result status as a number": (
        "run results",
        {"results": [{"unique_id": "model.p.a", "status": 1}]},
        '["results"][0]["status"]',
        "text",
    ),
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
    manifest = {
        "nodes": {"model.p.a": {**NODE, "alias": None, "database": None, "extra": [1]}},
        "sources": {},
        "disabled": None,
        "parent_map": {"model.p.a": []},
    }
    write_json(project.manifest_path, manifest)
    project.mount_manifest()
    assert project.manifest == manifest
    catalog = {
        "nodes": {
            "model.p.a": {"unique_id": "model.p.a", "columns": {"id": {"type": None, "index": 0}}}
        }
    }
    write_json(project.catalog_path, catalog)
    project.mount_catalog()
    assert project.catalog == catalog
