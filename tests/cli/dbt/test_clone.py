"""Schema clone, run SQL against a clone schema, and run costs."""

import json
from pathlib import Path

import duckdb
import pytest

from kestrovan.cli.dbt.clone import create_clone, generate_cloned_run_sql_files, get_run_costs
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import calls_of, standin_dbt


def standin_project(tmp_path, monkeypatch, dialect, nodes, output="Running with dbt=1.4.9"):
    """A dbt 1.4 project of `dialect` run by the recording stand-in dbt; (project, call log).

    nodes: {name: (materialized, enabled)}; every node lives in database "proddb"."""
    root = tmp_path / "wh"
    (root / "macros").mkdir(parents=True)
    (root / "dbt_project.yml").write_text("name: wh\nprofile: wh\n")
    key = "dataset" if dialect == "bigquery" else "schema"
    db_key = "project" if dialect == "bigquery" else "database"
    profile = (
        f"wh:\n  target: dev\n  outputs:\n    dev:\n      type: {dialect}\n"
        f"      {db_key}: DB1\n      {key}: PROD\n      threads: 1\n"
    )
    (root / "profiles.yml").write_text(profile)
    manifest_nodes = {
        f"model.wh.{name}": {
            "name": name,
            "database": "proddb",
            "alias": f"{name}_alias",
            "config": {"materialized": kind, "enabled": enabled},
        }
        for name, (kind, enabled) in nodes.items()
    }
    manifest = {
        "nodes": manifest_nodes,
        "sources": {},
        "disabled": {},
        "parent_map": {k: [] for k in manifest_nodes},
        "child_map": {},
    }
    (root / "target").mkdir()
    (root / "target" / "manifest.json").write_text(json.dumps(manifest))
    env, log = standin_dbt(tmp_path / "standin", {"output": output})
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    return DBTProject(str(root), DBTDialect(dialect), "1.4"), log, profile


def macro_of(call):
    return call["macro"].split("() %}\n", 1)[1].rsplit("\n{% endmacro %}", 1)[0]


NODES = {
    "orders": ("table", True),
    "old": ("table", False),
    "stg": ("view", True),
    "stg_off": ("view", False),
}


@pytest.mark.parametrize(
    "dry_run, statements",
    [
        (False, "{% do run_query(schemas_stmt) %}\n{% do run_query(clone_stmt) %}\n"),
        (True, "{% do log(schemas_stmt, info=true) %}\n{% do log(clone_stmt, info=true) %}\n"),
    ],
    ids=["run", "dry-run"],
)
def test_snowflake_clones_the_whole_schema_and_rebuilds_views_by_name(
    tmp_path, monkeypatch, clean_env, dry_run, statements
):
    project, log, profile = standin_project(tmp_path, monkeypatch, "snowflake", NODES)
    out, err, success = create_clone(project, "DB1", "PROD", "CLONE_X", dry_run=dry_run)
    macro_call, run_call = calls_of(log)
    assert macro_of(macro_call) == (
        "USE DATABASE DB1\n"
        "{% set schemas_stmt %}\nCREATE SCHEMA IF NOT EXISTS CLONE_X\n{% endset %}\n"
        "{% set clone_stmt %}\nCREATE OR REPLACE SCHEMA CLONE_X CLONE DB1.PROD;\n{% endset %}\n"
        + statements
    )
    # Views, enabled or not, are rebuilt by name, also in a dry run (which only logs the clone):
    # dbt matches no full unique id.
    run_args = run_call["args"]
    assert run_args[run_args.index("run") :][:4] == ["run", "-s", "stg", "stg_off"]
    assert (out, err, success) == ("Running with dbt=1.4.9\n\n\nRunning with dbt=1.4.9\n", "", True)
    assert (Path(project.dbt_root_path) / "profiles.yml").read_text() == profile


def test_bigquery_clones_enabled_tables_one_by_one_with_back_quoted_names(
    tmp_path, monkeypatch, clean_env
):
    project, log, profile = standin_project(
        tmp_path, monkeypatch, "bigquery", {"orders": ("table", True), "old": ("table", False)}
    )
    out, err, success = create_clone(project, "p1", "prod", "c", dry_run=True)
    [macro_call] = calls_of(log)
    assert macro_of(macro_call) == (
        "USE DATABASE DB1\n"
        "{% set schemas_stmt %}\nCREATE SCHEMA IF NOT EXISTS c\n{% endset %}\n"
        "{% set clone_stmt %}\n"
        "CREATE OR REPLACE TABLE `proddb`.`c`.`orders` CLONE `p1`.`prod`.`orders`;\n"
        "{% endset %}\n"
        "{% do log(schemas_stmt, info=true) %}\n{% do log(clone_stmt, info=true) %}\n"
    )
    assert success is True and err == ""
    assert (Path(project.dbt_root_path) / "profiles.yml").read_text() == profile


def test_failure_marker_in_the_macro_output_stops_before_the_views(
    tmp_path, monkeypatch, clean_env
):
    project, log, _ = standin_project(
        tmp_path, monkeypatch, "snowflake", NODES, output="Database Error: no such schema"
    )
    assert create_clone(project, "DB1", "PROD", "CLONE_X") == (
        "Database Error: no such schema\n",
        "",
        False,
    )
    assert len(calls_of(log)) == 1


@pytest.mark.parametrize(
    "args, message",
    [
        (("DB1", "PROD", None), "clone_schema argument is required"),
        (("DB1", "PROD", "x; drop table t"), "Refusing to clone with clone schema"),
        (("DB1", "PROD{{ 1 }}", "c"), "Refusing to clone with production schema"),
        (("DB1`x", "PROD", "c"), "Refusing to clone with production database"),
        (("DB1", "PROD", "$1"), "Refusing to clone with clone schema"),
        (("DB1", "PROD", "c$$x; drop"), "Refusing to clone with clone schema"),
        (("DB1", "PR'OD", "c"), "Refusing to clone with production schema"),
        (("DB1", 'PROD"', "c"), "Refusing to clone with production schema"),
        (("$$DB1", "PROD", "c"), "Refusing to clone with production database"),
    ],
)
def test_bad_arguments_fail_before_anything_runs(tmp_path, monkeypatch, clean_env, args, message):
    project, log, profile = standin_project(tmp_path, monkeypatch, "snowflake", NODES)
    with pytest.raises(ValueError, match=message):
        create_clone(project, *args)
    assert calls_of(log) == []
    assert (Path(project.dbt_root_path) / "profiles.yml").read_text() == profile


def test_names_with_dollar_signs_are_cloned(tmp_path, monkeypatch, clean_env):
    # Unquoted names in PostgreSQL and Snowflake may hold "$" after their first character.
    project, log, _ = standin_project(
        tmp_path, monkeypatch, "postgres", {"ord$ers": ("table", True), "stg$x": ("view", True)}
    )
    out, err, success = create_clone(project, "DB$1", "PROD$", "C$X")
    macro_call, run_call = calls_of(log)
    assert (
        "{% set clone_stmt %}\n"
        "CREATE OR REPLACE TABLE proddb.C$X.ord$ers CLONE DB$1.PROD$.ord$ers;\n"
        "{% endset %}\n"
    ) in macro_of(macro_call)
    run_args = run_call["args"]
    assert run_args[run_args.index("run") :][:3] == ["run", "-s", "stg$x"]
    assert success is True
    leading = standin_project(
        tmp_path / "second", monkeypatch, "postgres", {"$orders": ("table", True)}
    )[0]
    with pytest.raises(ValueError, match=r"Refusing to clone with model name '\$orders'"):
        create_clone(leading, "DB1", "PROD", "C")


def test_unknown_node_fails_without_a_macro(tmp_path, monkeypatch, clean_env):
    project, log, _ = standin_project(tmp_path, monkeypatch, "snowflake", NODES)
    with pytest.raises(KeyError):
        create_clone(project, "DB1", "PROD", "C", node_ids=["source.wh.raw.x"])
    assert calls_of(log) == []


def relations(root):
    with duckdb.connect(str(root / "shop.duckdb"), read_only=True) as conn:
        return sorted(
            conn.execute(
                "select table_schema, table_name from information_schema.tables"
            ).fetchall()
        )


@pytest.fixture
def shop_project(shop):
    profiles = shop / "profiles.yml"
    profiles.write_text(
        profiles.read_text().replace(
            "threads: 1", "database: shop\n      schema: main\n      threads: 1"
        )
    )
    return DBTProject(str(shop), DBTDialect.DUCKDB, "1.8"), profiles.read_text()


VIEWS = ["model.shop.stg_orders", "model.shop.stg_payments"]


def test_duckdb_dry_run_logs_the_clone_and_rebuilds_the_views(shop_project):
    project, profile = shop_project
    before = relations(Path(project.dbt_root_path))
    out, err, success = create_clone(
        project, "shop", "main", "clone_dry", node_ids=VIEWS + ["model.shop.orders"], dry_run=True
    )
    assert success is True and err == "", out
    assert "CREATE OR REPLACE TABLE shop.clone_dry.orders CLONE shop.main.orders;" in out
    # The table is not cloned; the views are rebuilt in the clone schema all the same.
    assert relations(Path(project.dbt_root_path)) == sorted(
        before + [("clone_dry", "stg_orders"), ("clone_dry", "stg_payments")]
    )
    assert (Path(project.dbt_root_path) / "profiles.yml").read_text() == profile


def test_duckdb_views_are_rebuilt_in_the_clone_schema(shop_project):
    project, profile = shop_project
    root = Path(project.dbt_root_path)
    out, err, success = create_clone(project, "shop", "main", "clone_v", node_ids=VIEWS)
    assert success is True, out
    assert ("clone_v", "stg_payments") in relations(root)
    assert ("clone_v", "stg_orders") in relations(root)
    assert (root / "profiles.yml").read_text() == profile
    # DuckDB has no CLONE: a table clone fails in the warehouse and no view is rebuilt.
    out, err, success = create_clone(
        project, "shop", "main", "clone_t", node_ids=["model.shop.orders", "model.shop.stg_orders"]
    )
    assert success is False and "Error" in out
    assert not any(schema == "clone_t" for schema, _ in relations(root))


def test_cloned_run_sql_names_the_clone_schema_and_costs_cover_each_node(shop_project):
    project, profile = shop_project
    root = Path(project.dbt_root_path)
    with pytest.raises(ValueError, match="clone_schema argument is required"):
        generate_cloned_run_sql_files(project, None, ["model.shop.stg_orders"])
    out, err, success = generate_cloned_run_sql_files(project, "clone_r", ["model.shop.stg_orders"])
    assert (json.loads(out), err, success) == ({"model.shop.stg_orders": True}, "", True)
    run_sql = Path(project.get_compiled_sql_path("model.shop.stg_orders", get_run_sql=True))
    assert '"clone_r"' in run_sql.read_text()
    assert (root / "profiles.yml").read_text() == profile

    project.mount_manifest()
    costs = get_run_costs(
        project, ["model.shop.stg_orders", "model.shop.orders"], successor_depth=0
    )
    assert len(costs) == 2
    assert all(set(entry) == {"errors", "bytes_processed", "cost"} for entry in costs)
    assert all(entry["bytes_processed"] is None and entry["cost"] is None for entry in costs)
    # The costs are those of the run SQL already written: a clone schema given changes nothing.
    assert (
        get_run_costs(
            project,
            ["model.shop.stg_orders", "model.shop.orders"],
            successor_depth=0,
            clone_schema="elsewhere",
        )
        == costs
    )
    assert (root / "profiles.yml").read_text() == profile


def test_names_that_reach_no_statement_are_not_refused(shop, clean_env):
    # A DuckDB file my-shop.duckdb is the database "my-shop": it stands only in the "USE DATABASE"
    # line, in views' records and, on a dry run, in logged statements.
    (shop / "shop.duckdb").rename(shop / "my-shop.duckdb")
    profiles = shop / "profiles.yml"
    profiles.write_text(
        profiles.read_text().replace(
            "path: shop.duckdb", "path: my-shop.duckdb\n      database: my-shop\n      schema: main"
        )
    )
    project = DBTProject(str(shop), DBTDialect.DUCKDB, "1.8")
    project.mount_manifest(force_run=True)
    out, err, success = create_clone(
        project,
        "my-shop",
        "main",
        "clone_dry",
        node_ids=VIEWS + ["model.shop.orders"],
        dry_run=True,
    )
    assert (err, success) == ("", True), out
    assert "CREATE OR REPLACE TABLE my-shop.clone_dry.orders CLONE my-shop.main.orders;" in out
    out, err, success = create_clone(project, "my-shop", "main", "clone_v", node_ids=VIEWS)
    assert success is True, out
    with duckdb.connect(str(shop / "my-shop.duckdb"), read_only=True) as conn:
        assert ("clone_v", "stg_orders") in conn.execute(
            "select table_schema, table_name from information_schema.tables"
        ).fetchall()
    # A table clone puts the names into a statement the warehouse runs: there they are checked.
    with pytest.raises(ValueError, match="Refusing to clone with database 'my-shop'"):
        create_clone(project, "my-shop", "main", "clone_t", node_ids=["model.shop.orders"])
    # Jinja markup never reaches the macro, dry run or not.
    with pytest.raises(ValueError, match="Refusing to clone with production schema"):
        create_clone(
            project,
            "my-shop",
            "ma{{ 1 }}in",
            "clone_d",
            node_ids=["model.shop.orders"],
            dry_run=True,
        )


def test_snowflake_node_names_reach_no_statement(tmp_path, monkeypatch, clean_env):
    project, log, _ = standin_project(
        tmp_path, monkeypatch, "snowflake", {"odd-name": ("table", True)}
    )
    create_clone(project, "DB1", "PROD", "CLONE_X")
    [macro_call] = calls_of(log)
    assert "CREATE OR REPLACE SCHEMA CLONE_X CLONE DB1.PROD;" in macro_of(macro_call)
