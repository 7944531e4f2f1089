"""The lineage parse driver on whole projects: the hand-made warehouse fixtures (artifacts only,
no dbt run) and the example shop built with dbt-duckdb; missing compiled SQL compiled in one dbt
run."""

import shutil
from pathlib import Path

import pytest
from sqlglot import exp

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lib.errors import KestrovanErrorType
from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.lineage.parse import polyparse
from tests.cli.lineage.parse_projects import (
    build_shop,
    edit_json,
    fixture_project,
    open_built,
    open_project,
)
from tests.cli.lineage.projects import faults, records
from tests.dbt_runs import starts_dbt

RULE_NAMES = (
    "[pushdown_projections, normalize, unnest_subqueries, pushdown_predicates, "
    "optimize_joins, eliminate_subqueries, merge_subqueries, eliminate_joins, "
    "eliminate_ctes, quote_identifiers]"
)


def has_comments(tree):
    return any(node.comments for node in tree.find_all(exp.Expression))


def parse(project, ids, up=0, down=1, use_for_lineage=True, recompile=False):
    result = polyparse(project, ids, up, down, use_for_lineage, recompile)
    assert len(result) == 9
    return result


@pytest.mark.parametrize(
    "dialect, model, key, fragments",
    [
        (
            "snowflake",
            "model.shop_sf.stg_orders",
            "ANALYTICS_____DBT_PROD_____STG_ORDERS",
            # The quoted source reference is matched; literal and comment read in upper case.
            [
                "/* ORDERS AS THE STOREFRONT RECORDED THEM */ SELECT",
                "RAW_____SHOP_____ORDERS.AMOUNT AS AMOUNT",
                "'ABC' AS SOURCE_SYSTEM",
                "FROM RAW_____SHOP_____ORDERS AS RAW_____SHOP_____ORDERS",
            ],
        ),
        (
            "snowflake",
            "model.shop_sf.customer_totals",
            "ANALYTICS_____DBT_PROD_____CUSTOMER_TOTALS",
            [
                "SUM(ANALYTICS_____DBT_PROD_____STG_ORDERS.AMOUNT) AS TOTAL_AMOUNT",
                "WHERE ANALYTICS_____DBT_PROD_____STG_ORDERS.STATUS = 'COMPLETED'",
            ],
        ),
        (
            "bigquery",
            "model.shop_bq.stg_orders",
            "sales_____stg_orders",
            [
                "/* orders as the storefront recorded them */ SELECT",
                "'abc' AS source_system",
                "FROM shop_____orders AS shop_____orders",
            ],
        ),
        (
            "bigquery",
            "model.shop_bq.order_lines",
            "sales_____orderlines",
            [
                "FROM sales_____stg_orders AS sales_____stg_orders",
                "WHERE sales_____stg_orders.status <> 'cancelled'",
            ],
        ),
        (
            "databricks",
            "model.lakehouse.stg_orders",
            "sales_____stg_orders",
            [
                "landing_____orders.amount AS amount",
                "FROM landing_____orders AS landing_____orders",
            ],
        ),
        (
            "databricks",
            "model.lakehouse.customer_totals",
            "sales_____customer_totals",
            ["WHERE sales_____stg_orders.status = 'Completed'"],
        ),
        (
            "redshift",
            "model.warehouse_rs.stg_orders",
            "dev_____analytics_____stg_orders",
            [
                "/* staging of the storefront's orders */ SELECT",
                'FROM "dev_____raw_____orders" AS "dev_____raw_____orders"',
            ],
        ),
        (
            "redshift",
            "model.warehouse_rs.customer_totals",
            "dev_____analytics_____customer_totals",
            ['WHERE "dev_____analytics_____stg_orders"."status" = \'completed\''],
        ),
        (
            "postgres",
            "model.shop_pg.stg_orders",
            "shop_____analytics_____stg_orders",
            ['WHERE "shop_____raw_____orders"."status" <> \'draft\''],
        ),
        (
            "postgres",
            "model.shop_pg.customer_orders",
            "shop_____analytics_____customer_orders",
            [
                'FROM "shop_____analytics_____stg_customers" AS "customers"',
                'SUM("shop_____analytics_____stg_orders"."amount") AS "total_amount"',
            ],
        ),
    ],
)
def test_one_model_per_dialect(tmp_path, clean_env, dialect, model, key, fragments):
    project = fixture_project(tmp_path, dialect)
    sqls, trees, schema, dag, dag_with_parents, errors, find_replace, lookup, paths = parse(
        project, [model], 0, 0
    )
    assert errors == []
    assert list(sqls) == list(trees) == [key]
    for fragment in fragments:
        assert fragment in sqls[key]
    assert not has_comments(trees[key])
    assert find_replace[lookup[model]] == key
    assert list(dag.nodes) == [model]
    # The selection with parents: the model and its direct parents, each with its file.
    assert set(paths) == set(dag_with_parents.nodes) == {model, *project.model_graph[model]}
    assert paths[model] == project.manifest["nodes"][model]["original_file_path"]


def test_snowflake_lookups_and_schema(tmp_path, clean_env):
    project = fixture_project(tmp_path, "snowflake")
    _, _, schema, _, _, _, find_replace, lookup, _ = parse(project, ["model.shop_sf.stg_orders"])
    # Nodes first, then sources, in manifest order; tests are no relations.
    assert lookup == {
        "model.shop_sf.stg_orders": "ANALYTICS.DBT_PROD.STG_ORDERS",
        "model.shop_sf.customer_totals": "ANALYTICS.DBT_PROD.CUSTOMER_TOTALS",
        "source.shop_sf.shop.orders": "RAW.SHOP.ORDERS",
    }
    assert list(find_replace.items()) == [
        ("ANALYTICS.DBT_PROD.STG_ORDERS", "ANALYTICS_____DBT_PROD_____STG_ORDERS"),
        ("ANALYTICS.DBT_PROD.CUSTOMER_TOTALS", "ANALYTICS_____DBT_PROD_____CUSTOMER_TOTALS"),
        ("RAW.SHOP.ORDERS", "RAW_____SHOP_____ORDERS"),
    ]
    # Catalog columns in upper case on Snowflake, the catalogued dependant included.
    assert schema == {
        "ANALYTICS_____DBT_PROD_____STG_ORDERS": {
            "ORDER_ID": "NUMBER",
            "CUSTOMER_ID": "NUMBER",
            "AMOUNT": "NUMBER",
            "STATUS": "TEXT",
            "SOURCE_SYSTEM": "TEXT",
        },
        "ANALYTICS_____DBT_PROD_____CUSTOMER_TOTALS": {
            "CUSTOMER_ID": "NUMBER",
            "TOTAL_AMOUNT": "NUMBER",
            "ORDER_COUNT": "NUMBER",
        },
        "RAW_____SHOP_____ORDERS": {
            "ID": "NUMBER",
            "CUSTOMER_ID": "NUMBER",
            "AMOUNT": "NUMBER",
            "STATUS": "TEXT",
        },
    }


def test_other_dialects_store_the_catalog_in_lower_case(tmp_path, clean_env):
    project = fixture_project(tmp_path, "bigquery")
    _, _, schema, *_ = parse(project, ["model.shop_bq.order_lines"])
    assert schema["sales_____stg_orders"] == {
        "order_id": "int64",
        "customer_id": "int64",
        "amount": "numeric",
        "status": "string",
        "source_system": "string",
    }
    assert list(schema) == ["sales_____stg_orders", "sales_____orderlines", "shop_____orders"]


def test_selection_of_a_postgres_model(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    sqls, trees, schema, dag, dag_with_parents, errors, _, _, paths = parse(
        project, ["model.shop_pg.customer_orders"], 0, 1
    )
    assert errors == []
    # The requested model and its dependant are analysed ...
    assert set(sqls) == {
        "shop_____analytics_____customer_orders",
        "shop_____analytics_____revenue_by_country",
    }
    assert set(dag.edges) == {("model.shop_pg.revenue_by_country", "model.shop_pg.customer_orders")}
    # ... their parents only reported, in manifest order.
    assert list(paths) == [
        "model.shop_pg.stg_orders",
        "model.shop_pg.stg_customers",
        "model.shop_pg.customer_orders",
        "model.shop_pg.revenue_by_country",
    ]
    assert set(dag_with_parents.nodes) == set(paths)
    # Catalogued relations outside the selection keep their columns.
    assert set(schema) == {
        "shop_____analytics_____country_codes",
        "shop_____analytics_____stg_orders",
        "shop_____analytics_____stg_customers",
        "shop_____analytics_____customer_orders",
        "shop_____analytics_____revenue_by_country",
        "shop_____raw_____orders",
        "shop_____raw_____customers",
    }


def test_a_source_parent_has_its_file_path(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    *_, errors, _, _, paths = parse(project, ["model.shop_pg.stg_customers"], 0, 0)
    assert errors == []
    assert paths == {
        "seed.shop_pg.country_codes": "seeds/country_codes.csv",
        "model.shop_pg.stg_customers": "models/staging/stg_customers.sql",
        "source.shop_pg.storefront.customers": "models/staging/sources.yml",
    }


def test_a_graph_built_without_sources_leaves_them_out(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    project.build_model_graph(include_sources=False)
    _, _, schema, _, _, _, find_replace, _, paths = parse(
        project, ["model.shop_pg.stg_customers"], 0, 0
    )
    assert paths == {"model.shop_pg.stg_customers": "models/staging/stg_customers.sql"}
    assert '"shop"."raw"."customers"' in find_replace and "shop_____raw_____customers" in schema


def test_validation_of_one_node(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    # region belongs to neither of two uncatalogued tables, with or without the schema.
    (
        tmp_path / "lineage_postgres/target/compiled/shop_pg/models/marts/customer_orders.sql"
    ).write_text(
        "with orders as (select customer_id, count(*) as order_count "
        'from "shop"."analytics"."stg_orders" group by customer_id)\n'
        "select customers.customer_id, region, orders.order_count\n"
        'from "shop"."analytics"."stg_customers" as customers\n'
        'join "shop"."raw"."customers" as raw on raw.id = customers.customer_id\n'
        "left join orders on customers.customer_id = orders.customer_id\n"
    )
    sqls, _, _, dag, _, errors, _, _, paths = parse(
        project, ["model.shop_pg.customer_orders"], 0, 0, use_for_lineage=False
    )
    assert list(dag.nodes) == ["model.shop_pg.customer_orders"]
    assert list(sqls) == ["shop_____analytics_____customer_orders"]
    assert set(paths) == {
        "model.shop_pg.customer_orders",
        "model.shop_pg.stg_orders",
        "model.shop_pg.stg_customers",
    }
    assert [(e.node_id, e.type, e.msg) for e in errors] == [
        (
            "model.shop_pg.customer_orders",
            KestrovanErrorType.OPTIMIZE_ERROR,
            "Column 'region' could not be resolved in main clause. Please qualify this column.",
        ),
        (
            "model.shop_pg.customer_orders",
            KestrovanErrorType.OPTIMIZE_ERROR,
            "Ambiguous column 'region' in main clause. Please qualify this column.",
        ),
    ]
    # The validation rule list is empty: the tree is qualified, not optimised.
    assert {e.context["adj_rules"] for e in errors} == {"[]"}
    assert sqls["shop_____analytics_____customer_orders"].startswith("WITH orders AS")


def test_missing_compiled_sql_without_recompiling(tmp_path, clean_env):
    project = fixture_project(
        tmp_path, "postgres", drop_compiled=["models/marts/revenue_by_country.sql"]
    )
    sqls, trees, *_, errors, _, _, paths = parse(
        project, ["model.shop_pg.customer_orders"], 0, 1, recompile=False
    )
    assert [e.to_dict() for e in errors] == [
        {
            "node_id": "model.shop_pg.revenue_by_country",
            "type": "FileNotFoundError",
            "msg": "Compiled SQL not found for revenue_by_country",
            "dialect": DBTDialect.POSTGRES,
            "context": None,
        }
    ]
    assert list(sqls) == list(trees) == ["shop_____analytics_____customer_orders"]
    assert "model.shop_pg.revenue_by_country" in paths


def test_empty_compiled_sql_is_skipped_without_a_record(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    (
        tmp_path / "lineage_postgres/target/compiled/shop_pg/models/marts/revenue_by_country.sql"
    ).write_text("")
    sqls, trees, *_, errors, _, _, _ = parse(project, ["model.shop_pg.customer_orders"], 0, 1)
    assert errors == []
    assert list(sqls) == list(trees) == ["shop_____analytics_____customer_orders"]


def test_a_parse_error_spares_the_other_models(tmp_path, clean_env):
    project = fixture_project(tmp_path, "redshift")
    (
        tmp_path / "lineage_redshift/target/compiled/warehouse_rs/models/staging/stg_orders.sql"
    ).write_text('SELECT id FROM "dev"."raw"."orders" WHERE (((')
    sqls, *_, errors, _, _, _ = parse(project, ["model.warehouse_rs.stg_orders"], 0, 1)
    assert list(sqls) == ["dev_____analytics_____customer_totals"]
    assert [(e.node_id, e.type, e.context["sql"]) for e in errors] == [
        (
            "model.warehouse_rs.stg_orders",
            KestrovanErrorType.PARSE_ERROR,
            'select id from "dev"."raw"."orders" where (((',
        )
    ]


def test_two_models_with_one_relation_name_are_processed_once(tmp_path, clean_env):
    # A copy of customer_orders written to the same relation, later in the manifest.
    def add_copy(manifest):
        entry = dict(manifest["nodes"]["model.shop_pg.customer_orders"])
        entry.update(
            unique_id="model.shop_pg.aaa_customer_orders",
            name="aaa_customer_orders",
            original_file_path="models/marts/aaa_customer_orders.sql",
        )
        manifest["nodes"]["model.shop_pg.aaa_customer_orders"] = entry
        manifest["parent_map"]["model.shop_pg.aaa_customer_orders"] = []

    root = tmp_path / "lineage_postgres"
    project = fixture_project(tmp_path, "postgres", manifest=add_copy)
    (root / "target/compiled/shop_pg/models/marts/aaa_customer_orders.sql").write_text(
        'select customer_id, region from "shop"."analytics"."stg_customers" '
        'join "shop"."analytics"."stg_orders" using (customer_id)'
    )
    calls = []
    get_compiled_sql = project.get_compiled_sql
    project.get_compiled_sql = lambda node_id, **kw: (
        calls.append(node_id) or get_compiled_sql(node_id, **kw)
    )

    ids = ["model.shop_pg.aaa_customer_orders", "model.shop_pg.customer_orders"]
    sqls, _, _, _, _, errors, find_replace, lookup, paths = parse(project, ids, 0, 0)
    assert sorted(calls) == sorted(ids)
    assert list(find_replace).count('"shop"."analytics"."customer_orders"') == 1
    assert lookup["model.shop_pg.aaa_customer_orders"] == lookup["model.shop_pg.customer_orders"]
    # One entry, holding the later model's SQL; its records name the later id.
    assert list(sqls) == ["shop_____analytics_____customer_orders"]
    assert '"region"' in sqls["shop_____analytics_____customer_orders"]
    assert {e.node_id for e in errors} == {"model.shop_pg.aaa_customer_orders"}
    assert {"model.shop_pg.aaa_customer_orders", "model.shop_pg.customer_orders"} <= set(paths)


def test_an_entry_without_relation_name_is_left_out(tmp_path, clean_env):
    def no_relation(manifest):
        manifest["nodes"]["model.shop_pg.stg_orders"].update(relation_name=None, database=None)

    project = fixture_project(tmp_path, "postgres", manifest=no_relation)
    sqls, _, schema, dag, dag_with_parents, errors, find_replace, lookup, paths = parse(
        project, ["model.shop_pg.stg_orders", "model.shop_pg.stg_customers"], 0, 1
    )
    assert "model.shop_pg.stg_orders" not in lookup
    assert "model.shop_pg.stg_orders" not in paths
    assert not any("stg_orders" in key for key in [*find_replace, *schema, *sqls])
    # Still a node of both graphs.
    assert "model.shop_pg.stg_orders" in dag and "model.shop_pg.stg_orders" in dag_with_parents
    assert "shop_____analytics_____customer_orders" in sqls
    assert errors == []


def test_a_shared_placeholder_keeps_the_later_columns(tmp_path, clean_env):
    # The same dataset and table in another BigQuery project, catalogued too.
    def add_source(manifest):
        source = dict(manifest["sources"]["source.shop_bq.storefront.orders"])
        source.update(
            unique_id="source.shop_bq.mirror.stg_orders",
            database="mirror-project",
            schema="sales",
            name="stg_orders",
            relation_name="`mirror-project`.`sales`.`stg_orders`",
        )
        manifest["sources"]["source.shop_bq.mirror.stg_orders"] = source
        manifest["parent_map"]["source.shop_bq.mirror.stg_orders"] = []

    def add_catalog(catalog):
        catalog["sources"]["source.shop_bq.mirror.stg_orders"] = {
            "metadata": {
                "type": "table",
                "schema": "sales",
                "name": "stg_orders",
                "database": "mirror-project",
            },
            "columns": {"mirror_id": {"type": "INT64", "index": 1, "name": "mirror_id"}},
            "stats": {},
            "unique_id": "source.shop_bq.mirror.stg_orders",
        }
        catalog["nodes"]["model.elsewhere.unrelated"] = {
            "metadata": {"type": "table", "schema": "x", "name": "y", "database": "z"},
            "columns": {"a": {"type": "INT64", "index": 1, "name": "a"}},
            "stats": {},
            "unique_id": "model.elsewhere.unrelated",
        }

    project = fixture_project(tmp_path, "bigquery", manifest=add_source, catalog=add_catalog)
    _, _, schema, _, _, _, find_replace, _, _ = parse(project, ["model.shop_bq.stg_orders"])
    assert find_replace["`mirror-project`.`sales`.`stg_orders`"] == "sales_____stg_orders"
    assert schema["sales_____stg_orders"] == {"mirror_id": "int64"}
    assert "x_____y" not in schema and len(schema) == 3


def test_whole_project_without_ids(tmp_path, clean_env):
    project = fixture_project(tmp_path, "databricks")
    sqls, _, _, dag, dag_with_parents, errors, _, _, paths = polyparse(project)
    assert dag is dag_with_parents is project.model_graph
    assert set(sqls) == {"sales_____stg_orders", "sales_____customer_totals"}
    assert set(paths) == set(project.model_graph.nodes)
    # Sources are in the full selection too, and have no compiled SQL.
    assert [(e.node_id, e.type, e.msg) for e in errors] == [
        (
            "source.lakehouse.landing.orders",
            KestrovanErrorType.FILE_NOT_FOUND,
            "Node not found: orders",
        )
    ]


@pytest.mark.parametrize(
    "edit, error",
    [
        (lambda m: m["nodes"]["model.shop_pg.stg_orders"].pop("resource_type"), KeyError),
        (lambda m: m["nodes"]["model.shop_pg.stg_orders"].pop("original_file_path"), KeyError),
    ],
)
def test_broken_manifest_entries_reach_the_caller(tmp_path, clean_env, edit, error):
    project = fixture_project(tmp_path, "postgres", manifest=edit)
    with pytest.raises(error):
        polyparse(project, ["model.shop_pg.stg_orders"], 0, 0, True, False)


def test_an_unloaded_catalog_reaches_the_caller(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    del project.catalog
    with pytest.raises(AttributeError):
        polyparse(project, ["model.shop_pg.stg_orders"], 0, 0, True, False)


@pytest.fixture(scope="module")
@starts_dbt
def built_shop(tmp_path_factory):
    return build_shop(tmp_path_factory.mktemp("built"))


@pytest.fixture
def shop(built_shop, tmp_path, clean_env):
    """A private copy of the built shop, its target and database included."""
    return shutil.copytree(built_shop, tmp_path / "shop")


def test_shop_model_and_its_dependants(shop):
    project = open_project(shop, "duckdb")
    sqls, trees, schema, dag, dag_with_parents, errors, find_replace, lookup, paths = polyparse(
        project, ["model.shop.orders"]
    )
    assert errors == []
    assert set(dag.nodes) == {
        "model.shop.orders",
        "model.shop.customer_latest_order",
        "analysis.shop.revenue_by_month",
    }
    assert (
        set(sqls)
        == set(trees)
        == {
            "shop_____main_____orders",
            "shop_____main_____customer_latest_order",
            "shop_____main_____revenue_by_month",
        }
    )
    assert (
        set(paths)
        == set(dag_with_parents.nodes)
        == set(dag.nodes)
        | {"model.shop.stg_orders", "model.shop.stg_payments", "model.shop.stg_products"}
    )
    # The analysis has no relation name in the manifest: it gets the unquoted fallback.
    assert lookup["analysis.shop.revenue_by_month"] == "shop.main.revenue_by_month"
    assert '"shop_____main_____orders"."order_amount"' in sqls["shop_____main_____revenue_by_month"]
    assert schema["shop_____main_____orders"]["order_amount"] == "decimal(18,2)"


def test_shop_sql_keeps_comments_and_trees_do_not(shop):
    project = open_project(shop, "duckdb")
    sqls, trees, *_, errors, find_replace, lookup, paths = polyparse(
        project, ["model.shop.stg_orders"], 0, 0
    )
    assert errors == []
    # The dbt dependency comment names the seed; its relation name is replaced there too.
    assert sqls["shop_____main_____stg_orders"].startswith(
        "/* depends_on: shop_____main_____raw_orders */ SELECT"
    )
    assert not has_comments(trees["shop_____main_____stg_orders"])
    # The seed and the source are one relation: one placeholder, at the seed's position.
    assert (
        lookup["seed.shop.raw_orders"]
        == lookup["source.shop.shop_raw.raw_orders"]
        == ('"shop"."main"."raw_orders"')
    )
    assert list(find_replace) == list(dict.fromkeys(lookup.values()))
    assert list(lookup).index("seed.shop.raw_orders") < list(lookup).index(
        "source.shop.shop_raw.raw_orders"
    )
    assert paths == {
        "model.shop.stg_orders": "models/staging/stg_orders.sql",
        "seed.shop.raw_orders": "seeds/raw_orders.csv",
        "source.shop.shop_raw.raw_orders": "models/staging/sources.yml",
    }


def test_shop_missing_compiled_sql_is_not_recompiled_when_told(shop):
    compiled = shop / "target/compiled/shop/models/staging/stg_orders.sql"
    compiled.unlink()
    project = open_project(shop, "duckdb")
    sqls, trees, *_, errors, _, _, _ = polyparse(
        project, ["model.shop.stg_orders"], 0, 0, recompile_if_necessary=False
    )
    assert (sqls, trees) == ({}, {})
    assert [(e.node_id, e.type, e.msg) for e in errors] == [
        (
            "model.shop.stg_orders",
            KestrovanErrorType.FILE_NOT_FOUND,
            "Compiled SQL not found for stg_orders",
        )
    ]
    assert not compiled.exists()


def test_shop_missing_compiled_sql_is_recompiled_by_default(shop):
    compiled = shop / "target/compiled/shop/models/staging/stg_orders.sql"
    compiled.unlink()
    project = open_project(shop, "duckdb", allow_dbt=True)
    sqls, *_, errors, _, _, _ = polyparse(project, ["model.shop.stg_orders"], 0, 0)
    assert errors == []
    assert compiled.exists()
    assert list(sqls) == ["shop_____main_____stg_orders"]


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

    project = faults.open_project(root)
    compiles = []
    compile_ = project.dbt_compile

    def recording_compile(node_ids, *args, **kwargs):
        compiles.append(sorted(node_ids))
        return compile_(node_ids, *args, **kwargs)

    project.dbt_compile = recording_compile
    col, _, errors, _ = get_lineage(project, None)
    # One dbt run for the two models; the seed is never compiled.
    assert compiles == [[faults.P + "date_window", faults.P + "previous_best"]]
    assert [(e.to_dict()["node_id"], e.to_dict()["msg"]) for e in errors] == [
        ("seed.lineage_faults.raw_events", "Compiled SQL not found for raw_events"),
        ("source.lineage_faults.raw.users", "Node not found: users"),
    ]
    assert (faults.EVENTS + "id", faults.P + "date_window.id") in faults.links_of(col)
    for name, data in artifacts.items():
        assert (root / "target" / name).read_bytes() == data

    # Asked one by one, a seed is never compiled either.
    assert project.get_compiled_sql("seed.lineage_faults.raw_events", errors=[]) is None
    assert len(compiles) == 1


def test_a_snapshot_has_the_lineage_of_its_query(records_root, records_whole):
    # dbt writes no compiled file for a snapshot, only its compiled code into the manifest. The
    # columns that dbt adds to the table are the catalog's, without links.
    col, _, errors, _ = records_whole
    snapshot = records.SNAPSHOT
    links = records.links_of(col)
    assert {pair: kinds for pair, kinds in links.items() if pair[1].startswith(snapshot)} == {
        (records.SEEDS + "raw_customers.id", snapshot + ".id"): {"as_is"},
        (records.SEEDS + "raw_customers.name", snapshot + ".name"): {"as_is"},
        (records.SEEDS + "raw_customers.name", snapshot + ".loud_name"): {"transform"},
    }
    assert [e.msg for e in errors if e.node_id == snapshot] == []
    assert records.links_of_model(records_whole, "from_snapshot") == records.expand(
        {name: {f"S.{name}": "as_is"} for name in ("id", "loud_name", "dbt_valid_to")}
    )


def test_a_snapshot_without_compiled_code_says_why_it_has_no_lineage(records_root, tmp_path):
    root = Path(shutil.copytree(records_root, tmp_path / "records", symlinks=True))
    edit_json(
        root / "target/manifest.json",
        lambda manifest: manifest["nodes"][records.SNAPSHOT].pop("compiled_code"),
    )
    col, _, errors, _ = get_lineage(open_built(root), [records.SNAPSHOT], 0, 0)
    assert [(e.node_id, e.type, e.msg) for e in errors] == [
        (
            records.SNAPSHOT,
            KestrovanErrorType.FILE_NOT_FOUND,
            "Compiled SQL not found for customers_snapshot: dbt keeps a snapshot's compiled SQL "
            "in the manifest, once it compiles or builds the snapshot",
        )
    ]
