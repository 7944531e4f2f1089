"""Column lineage through PIVOT (standard and DuckDB's statement), star modifiers
(EXCLUDE, REPLACE, RENAME) and stars that cannot be expanded, and the texts of problem records,
which never show a placeholder, whole or cut."""

import json
import shutil
from pathlib import Path

import pytest
import sqlglot

import kestrovan.cli.lineage.parse as parse
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    build_project,
    copy_fixture,
    edit_json,
    links_into,
    links_of,
    open_built,
    open_project,
)
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES, one_json_line, project_options, run_cli

P = "model.lineage_pivot_star."
STG = P + "stg_payments."
SEED = "seed.lineage_pivot_star.raw_payments."
AS_IS = {"as_is"}
TRANSFORM = {"transform"}


@pytest.fixture(scope="module")
@starts_dbt
def built_root(tmp_path_factory):
    """The lineage_pivot_star project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_pivot_star", tmp_path_factory.mktemp("pivot_star"))


@pytest.fixture(scope="module")
def whole(built_root):
    """Whole-project lineage of the built project."""
    return get_lineage(open_built(built_root), None)


def into(col, model):
    return links_into(links_of(col), P + model + ".")


def records_of(errors, node_id):
    return [(e.to_dict()["type"], e.to_dict()["msg"]) for e in errors if e.node_id == node_id]


def catalog_columns(root, model):
    catalog = json.loads((Path(root) / "target/catalog.json").read_text())
    return {name.lower() for name in catalog["nodes"][P + model]["columns"]}


def passed(source, *columns):
    return {(source + column, column): AS_IS for column in columns}


def pivoted(columns, reads):
    return {(read, column): TRANSFORM for column in columns for read in reads}


# --- shapes that are followed: each column of the built table with its parents -------------------


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "pivot_standard",
            passed(STG, "id", "customer_id", "ts", "payload_json")
            | pivoted(["paid", "open"], [STG + "amount", STG + "status"]),
            id="pivot",
        ),
        pytest.param(
            "pivot_aliased",
            passed(STG, "customer_id")
            | pivoted(["paid_total"], [STG + "amount", STG + "status"])
            | pivoted(["open_top"], [STG + "id", STG + "status"]),
            id="pivot-of-a-subquery-with-two-aggregates",
        ),
        pytest.param(
            "pivot_statement",
            passed(STG, "customer_id")
            | pivoted(["paid", "open"], [STG + "amount", STG + "status"]),
            id="duckdb-pivot-statement",
        ),
        pytest.param(
            "pivot_in_cte",
            {
                **passed(STG, "customer_id"),
                **pivoted(["paid", "open_doubled"], [STG + "amount", STG + "status"]),
                **{
                    (STG + "ts", column): {"filter"}
                    for column in ("customer_id", "paid", "open_doubled")
                },
            },
            id="pivot-in-a-cte-filtered-by-a-kept-column",
        ),
        pytest.param(
            "star_modifiers",
            passed(STG, "id", "customer_id", "status") | {(STG + "amount", "amount"): TRANSFORM},
            id="exclude-and-replace",
        ),
        pytest.param(
            "star_replace_column",
            passed(STG, "customer_id", "amount", "status") | {(STG + "customer_id", "id"): AS_IS},
            id="replace-by-another-column",
        ),
        pytest.param(
            "star_over_seed",
            passed(SEED, "id", "customer_id", "amount", "status", "ts"),
            id="exclude",
        ),
    ],
)
def test_each_column_of_the_built_table_gets_its_parents(built_root, whole, model, expected):
    col, _, errors, _ = whole
    assert into(col, model) == expected
    # The names are those the warehouse gave the columns: no column the model does not have.
    assert {column for _, column in expected} == catalog_columns(built_root, model)
    assert records_of(errors, P + model) == []


@pytest.mark.parametrize(
    "filters, expected",
    [
        pytest.param(["as_is"], passed(STG, "id", "customer_id", "ts", "payload_json"), id="as-is"),
        pytest.param(
            ["transform"],
            pivoted(["paid", "open"], [STG + "amount", STG + "status"]),
            id="transform",
        ),
    ],
)
def test_lineage_filters_apply_to_a_pivots_columns(built_root, filters, expected):
    col, _, _, _ = get_lineage(open_built(built_root), [P + "pivot_standard"], 0, 0, filters)
    assert into(col, "pivot_standard") == expected


# --- shapes that cannot be followed: a record, never a silent empty model ------------------------


@pytest.mark.parametrize(
    "model, records",
    [
        pytest.param(
            "pivot_dynamic",
            [
                "PIVOT cannot be followed in cte: 'p': without an IN list its columns are not "
                "known.",
                "Star '*' could not be expanded in main clause: the columns of 'p' are not known.",
            ],
            id="pivot-without-in-list",
        ),
    ],
)
def test_a_shape_that_cannot_be_followed_gives_a_record(whole, model, records):
    col, _, errors, _ = whole
    assert into(col, model) == {}
    assert records_of(errors, P + model) == [("OptimizeError", msg) for msg in records]


def test_a_star_over_a_relation_the_catalog_does_not_list(built_root, tmp_path):
    root = Path(shutil.copytree(built_root, tmp_path / "copy", symlinks=True))
    edit_json(
        root / "target/catalog.json",
        lambda catalog: catalog["nodes"].pop("seed.lineage_pivot_star.raw_payments"),
    )
    col, _, errors, _ = get_lineage(open_built(root), [P + "star_over_seed"], 0, 0)
    # No column "*", and the excluded column feeds nothing.
    assert into(col, "star_over_seed") == {}
    assert not [node for node in col["nodes"] if node["id"].endswith("*")]
    relation = '"lineage_pivot_star"."main"."raw_payments"'
    assert records_of(errors, P + "star_over_seed") == [
        (
            "OptimizeError",
            f"Star '*' could not be expanded in main clause: the columns of "
            f"'{relation}' are not known.",
        )
    ]


SF = "model.shop_sf."
SF_STG = SF + "stg_orders."
SF_MODEL = "target/compiled/shop_sf/models/marts/customer_totals.sql"


def snowflake_lineage(tmp_path, sql, catalog=None):
    root = copy_fixture(tmp_path, "snowflake")
    (root / SF_MODEL).write_text(sql)
    if catalog:
        edit_json(root / "target/catalog.json", catalog)
    col, _, errors, _ = get_lineage(open_project(root, "snowflake"), [SF + "customer_totals"], 0, 0)
    return links_into(links_of(col), SF + "customer_totals."), col, errors


@pytest.mark.parametrize(
    "sql, star",
    [
        pytest.param("select * exclude (status) from RAW.SHOP.ORDERS", "*", id="exclude"),
        pytest.param("select * rename (amount as total) from RAW.SHOP.ORDERS", "*", id="rename"),
        pytest.param(
            "select * replace (amount * 2 as amount) from RAW.SHOP.ORDERS", "*", id="replace"
        ),
        pytest.param(
            "select o.* exclude (status) rename (amount as total) from RAW.SHOP.ORDERS o",
            "O.*",
            id="qualified",
        ),
    ],
)
def test_snowflake_star_over_a_source_the_catalog_does_not_list(tmp_path, sql, star):
    links, col, errors = snowflake_lineage(
        tmp_path, sql, lambda catalog: catalog["sources"].pop("source.shop_sf.shop.orders")
    )
    assert links == {}
    assert not [node for node in col["nodes"] if node["id"].endswith("*")]
    assert records_of(errors, SF + "customer_totals") == [
        (
            "OptimizeError",
            f"Star '{star}' could not be expanded in main clause: the columns of "
            "'RAW.SHOP.ORDERS' are not known.",
        )
    ]


@pytest.mark.parametrize(
    "sql, expected",
    [
        pytest.param(
            "select * exclude (status) rename (amount as total) from ANALYTICS.DBT_PROD.STG_ORDERS",
            passed(SF_STG, "order_id", "customer_id", "source_system")
            | {(SF_STG + "amount", "total"): AS_IS},
            id="rename",
        ),
        pytest.param(
            "select * exclude (status) replace (amount * 2 as amount, customer_id as "
            "order_id) from ANALYTICS.DBT_PROD.STG_ORDERS",
            passed(SF_STG, "customer_id", "source_system")
            | {
                (SF_STG + "amount", "amount"): TRANSFORM,
                (SF_STG + "customer_id", "order_id"): AS_IS,
            },
            id="replace",
        ),
        # Each star's list is read as the keyword before it says, in the order they are written.
        pytest.param(
            "select o.* exclude (customer_id, status, source_system) replace "
            "(o.customer_id as order_id), p.* exclude (order_id, status, source_system) "
            "rename (amount as total) from ANALYTICS.DBT_PROD.STG_ORDERS as o, "
            "ANALYTICS.DBT_PROD.STG_ORDERS as p",
            passed(SF_STG, "amount", "customer_id")
            | {(SF_STG + "customer_id", "order_id"): AS_IS, (SF_STG + "amount", "total"): AS_IS},
            id="replace-then-rename",
        ),
        pytest.param(
            "select * from ANALYTICS.DBT_PROD.STG_ORDERS "
            "pivot (sum(amount) for status in ('completed', 'open')) as p",
            passed(SF_STG, "order_id", "customer_id", "source_system")
            | pivoted(["'completed'", "'open'"], [SF_STG + "amount", SF_STG + "status"]),
            id="pivot",
        ),
    ],
)
def test_snowflake_star_modifiers_and_pivot(tmp_path, sql, expected):
    links, _, errors = snowflake_lineage(tmp_path, sql)
    assert links == expected
    assert errors == []


# --- texts of records -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dialect, relation",
    [
        ("duckdb", '"shapes"."main"."stg_orders"'),
        ("postgres", '"shop"."analytics"."stg_customers"'),
        # Double-quoted names are strings to BigQuery: its placeholder keeps the quotes of each
        # part, and the parser's marks fall between them.
        ("bigquery", '"db"."main"."stg_orders"'),
        ("snowflake", "ANALYTICS.DBT_PROD.STG_ORDERS"),
    ],
)
def test_no_record_text_holds_a_placeholder_even_where_an_excerpt_cuts_one(dialect, relation):
    placeholder = parse.relation_placeholder(relation, dialect)
    working = (lambda text: text) if dialect == "bigquery" else str.lower
    cut_before = 0
    for pad in range(0, 130):
        for sql in [
            f"select c.id, {'x' * pad} ( from {relation} as c join {relation} as k on c.id = k.id",
            f"select c.id from {relation} as c join {relation} as k on c.id = k.id{' y' * pad} (",
            f"select {'z' * pad} from {relation} as c where 'unterminated",
        ]:
            if dialect != "snowflake":
                try:
                    sqlglot.parse_one(working(sql.replace(relation, placeholder)), read=dialect)
                except sqlglot.errors.SqlglotError as e:
                    cut_before += "_____" in str(e).replace(placeholder, "")
            errors = []
            parse.process_sql_item(
                relation,
                sql,
                DBTDialect(dialect),
                {relation: placeholder},
                {},
                errors,
                {relation: "model.p.t"},
            )
            assert errors, sql
            for record in errors:
                assert "_____" not in json.dumps(record.to_dict())
    # The shapes do cut placeholders: the library's own messages hold pieces of them.
    assert cut_before > 0 or dialect == "snowflake"


def test_a_parse_errors_excerpt_names_the_relation_it_cut(whole):
    _, _, errors, _ = whole
    ((kind, msg),) = records_of(errors, P + "lambda_list")
    assert kind == "ParseError"
    assert msg.startswith("Expecting ). Line 1, Col: 57.")
    assert msg.endswith('\nfrom "lineage_pivot_star"."main"."stg_payments"')


@pytest.mark.parametrize(
    "dialect, model, compiled, relation",
    [
        ("snowflake", SF + "customer_totals", SF_MODEL, "ANALYTICS.DBT_PROD.STG_ORDERS"),
        (
            "postgres",
            "model.shop_pg.customer_orders",
            "target/compiled/shop_pg/models/marts/customer_orders.sql",
            '"shop"."analytics"."stg_orders"',
        ),
    ],
)
def test_a_bare_relation_name_is_no_query(tmp_path, dialect, model, compiled, relation):
    root = copy_fixture(tmp_path, dialect)
    (root / compiled).write_text(relation + "\n")
    col, _, errors, _ = get_lineage(open_project(root, dialect), [model], 0, 0)
    assert links_into(links_of(col), model + ".") == {}
    # The record shows the SQL as the analysis read it: lower case but for Snowflake.
    shown = relation if dialect == "snowflake" else relation.lower()
    assert [(e.node_id, e.type.value, e.msg, e.context["sql"]) for e in errors] == [
        (model, "ParseError", "The model's SQL is not a query", shown)
    ]


def test_a_mismatched_dialect_names_relations_in_every_record(built_root):
    done = run_cli(
        "lineage",
        STG[:-1],
        *project_options(built_root, dialect="bigquery"),
        cwd=built_root,
    )
    assert done.returncode == 0, done.stderr.decode()
    errors = one_json_line(done.stdout)["stdout"]["errors"]
    models = [e for e in errors if e["node_id"].startswith(P)]
    assert len(models) > 5 and {e["type"] for e in models} == {"ParseError"}
    assert any('"lineage_pivot_star"."main"."stg_payments"' in e["msg"] for e in models)
    assert "_____" not in done.stdout.decode()
