"""The project record as the module registers it: DBTArgs, and copies of a DBTProject in spawned
processes."""

import json
import multiprocessing
import os

import pytest

from kestrovan.cli.project import DBTArgs, DBTProject
from tests.cli.project.records import CATALOG, RELATION_MANIFEST

pytestmark = pytest.mark.usefixtures("clean_env")


def test_dbt_args_defaults_and_namespace():
    args = DBTArgs("p", "r")
    assert (
        args.profiles_dir,
        args.project_dir,
        args.profile,
        args.target,
        args.vars,
        args.threads,
    ) == ("p", "r", None, None, {}, None)
    namespace = args.to_namespace()
    assert vars(namespace) == {
        "profiles_dir": "p",
        "project_dir": "r",
        "profile": None,
        "target": None,
        "vars": {},
        "threads": None,
    }
    namespace.vars["added"] = 1
    assert args.vars == {}
    assert DBTArgs("p", "r").vars is not DBTArgs("p", "r").vars


def test_dbt_args_by_name_and_deep_copy():
    nested = {"outer": {"inner": [1]}}
    args = DBTArgs(
        profiles_dir="p", project_dir="r", profile="prof", target="t", vars=nested, threads=3
    )
    namespace = args.to_namespace()
    assert (namespace.profile, namespace.target, namespace.threads) == ("prof", "t", 3)
    namespace.vars["outer"]["inner"].append(2)
    assert args.vars == {"outer": {"inner": [1]}}
    assert DBTArgs("p", "r", "prof", "t", {"a": 1}, 2).threads == 2


@pytest.mark.parametrize("field", ["threads", "profiles_dir", "vars"])
def test_dbt_args_is_immutable(field):
    args = DBTArgs("p", "r")
    before = getattr(args, field)
    with pytest.raises(AttributeError):
        setattr(args, field, 4)
    assert getattr(args, field) == before


def test_dbt_args_pickles_by_value():
    import pickle

    args = DBTArgs("p", "r", target="ci", vars={"a": [1]}, threads=2)
    clone = pickle.loads(pickle.dumps(args))
    assert type(clone) is DBTArgs and clone == args
    assert clone.vars is not args.vars


@pytest.mark.parametrize("other", [None, "p", 1, ("p", "r"), {"profiles_dir": "p"}])
def test_dbt_args_compared_with_another_type_is_unequal(other):
    args = DBTArgs("p", "r")
    assert (args == other) is False and (other == args) is False
    assert (args != other) is True
    assert args == DBTArgs("p", "r") and args != DBTArgs("p", "r", threads=1)


def test_dbt_args_requires_both_directories():
    with pytest.raises(TypeError):
        DBTArgs("p")


MEMBERS = [
    "dbt_root_path",
    "dialect",
    "version",
    "version_tuple",
    "dbt1_5",
    "dbt1_6",
    "dbt_project_yml",
    "target_path",
    "manifest_path",
    "catalog_path",
    "compiled_sql_path",
    "run_sql_path",
    "run_results_path",
    "macro_path",
    "deferral_target_path",
    "dbt_profiles_dir",
    "manifest",
    "catalog",
    "model_graph",
    "run_results",
    "manifest_obj",
    "db",
    "connection",
    "packages_path",
]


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
    loaded = DBTProject(
        dbt_root_path=str(root),
        dialect=DBTDialect.SNOWFLAKE,
        version="1.6",
        deferral_target_path=str(tmp_path / "state"),
    )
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

    for project, (present, answers) in zip([loaded, bare], results, strict=True):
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
