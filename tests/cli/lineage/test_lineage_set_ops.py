"""Column lineage through set operations, whose branches SQL matches by position under the first
branch's names (BY NAME by name), and through nested queries of a select item, whose WHERE,
HAVING, GROUP BY and join-condition columns only choose rows and are never the item's value;
columns that the SQL leaves unnamed are named as the warehouse named them, or left out with a
record."""

import json
import shutil
from pathlib import Path

import duckdb
import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    build_project,
    columns_under,
    copy_fixture,
    edit_json,
    expand_links,
    fixture_project,
    links_into,
    links_of,
    name_columns,
    open_built,
    open_project,
    records_for,
    table_columns,
)
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES

P = "model.lineage_set_ops."
VALUE = ["as_is", "transform"]
ALIASES = {"C": P + "stg_customers.", "O": P + "stg_orders."}


@pytest.fixture(scope="module")
@starts_dbt
def set_ops_root(tmp_path_factory):
    """The lineage_set_ops project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_set_ops", tmp_path_factory.mktemp("set_ops"))


@pytest.fixture(scope="module")
def every_kind(set_ops_root):
    return get_lineage(open_built(set_ops_root), None)


@pytest.fixture(scope="module")
def value_only(set_ops_root):
    return get_lineage(open_built(set_ops_root), None, 0, 1, VALUE)


def expand(expected):
    """{column: {"O.status": kinds}} -> {(parent id, column): set of kinds}."""
    return expand_links(expected, ALIASES)


def columns_of(graph, model):
    return columns_under(graph, P + model + ".")


def catalog_columns(root, model):
    return table_columns(Path(root) / "lineage_set_ops.duckdb", model)


def records_of(errors, model):
    return records_for(errors, P + model)


# --- branches by position -------------------------------------------------------------------------

SWAPPED = {
    "id": {"C.customer_id": "as_is", "O.status": "as_is"},
    "label": {"C.name": "as_is", "O.order_id": "as_is"},
}
RENAMED = {
    "id": {"C.customer_id": "as_is", "O.order_id": "as_is"},
    "label": {"C.name": "as_is", "O.status": "as_is"},
}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param("swapped_names", SWAPPED, id="names-in-another-order"),
        pytest.param("other_names", RENAMED, id="other-names"),
        pytest.param("other_names_cte", RENAMED, id="other-names-in-a-cte"),
        pytest.param(
            "unaliased_branch",
            {"order_id": {"O.order_id": "as_is"}, "amount": {"O.amount": "as_is transform"}},
            id="unaliased-expression",
        ),
        pytest.param(
            "nested_right",
            {
                "id": {"C.customer_id": "as_is", "O.order_id": "as_is", "O.amount": "as_is"},
                "label": {"C.name": "as_is", "O.status": "as_is"},
            },
            id="a-union-b-union-c",
        ),
        pytest.param(
            "nested_left",
            {
                "id": {"C.customer_id": "as_is", "O.order_id": "as_is", "O.tax": "as_is"},
                "label": {"C.name": "as_is", "O.status": "as_is"},
            },
            id="a-union-b-then-union-c",
        ),
        pytest.param(
            "set_op_kinds",
            {
                "id": {"C.customer_id": "as_is", "O.order_id": "as_is", "O.tax": "as_is"},
                "label": {"C.name": "as_is", "O.status": "as_is"},
            },
            id="intersect-in-except",
        ),
        pytest.param("union_in_from", SWAPPED, id="derived-table"),
        pytest.param(
            "star_branch",
            {
                "customer_id": {"C.customer_id": "as_is", "O.order_id": "as_is"},
                "name": {"C.name": "as_is", "O.status": "as_is"},
            },
            id="star-in-the-first-branch",
        ),
        pytest.param("by_name", RENAMED, id="by-name"),
    ],
)
def test_set_operation_branches_are_matched_by_position(set_ops_root, every_kind, model, expected):
    col, _, errors, _ = every_kind
    assert links_into(links_of(col), P + model + ".") == expand(expected)
    # The model's columns are the table's, as the warehouse built it: no branch's own names,
    # no generated ones.
    assert columns_of(col, model) == catalog_columns(set_ops_root, model) == set(expected)
    assert records_of(errors, model) == []


def test_the_warehouse_matches_by_position_and_by_name_as_the_answer_says(set_ops_root):
    with duckdb.connect(str(set_ops_root / "lineage_set_ops.duckdb"), read_only=True) as con:

        def ids(model):
            return {row[0] for row in con.execute(f"select id from {model}").fetchall()}

        assert {"paid", "open"} <= ids("swapped_names")
        assert not {"paid", "open"} & ids("by_name")


def test_an_unaliased_recursive_branch_feeds_the_recursive_ctes_columns(value_only):
    col, _, errors, _ = value_only
    assert links_into(links_of(col), P + "running_tax.") == expand(
        {"customer_id": {"C.customer_id": "as_is"}, "running": {"O.tax": "as_is transform"}}
    )
    assert columns_of(col, "running_tax") == {"customer_id", "running", "lvl"}
    assert records_of(errors, "running_tax") == []


ORDERS_REL = '"lineage_set_ops"."main"."stg_orders"'
CUSTOMERS_REL = '"lineage_set_ops"."main"."stg_customers"'
UNKNOWN = '"lineage_set_ops"."main"."not_catalogued"'
UNMATCHED = "Cannot match the columns of a set operation's branches by position: "
WIDTHS = UNMATCHED + "branches of 2 and 1 columns"
STAR = UNMATCHED + "a branch selects a star whose columns are not known"


@pytest.mark.parametrize(
    "sql, expected, message",
    [
        pytest.param(
            f"select customer_id as id, name as label from {CUSTOMERS_REL}\n"
            f"union all select order_id as x from {ORDERS_REL}\n"
            f"union all select order_id, status from {ORDERS_REL}",
            {
                "id": {"C.customer_id": "as_is", "O.order_id": "as_is"},
                "label": {"C.name": "as_is", "O.status": "as_is"},
            },
            WIDTHS,
            id="a-narrower-branch",
        ),
        pytest.param(
            f"select customer_id as id, name as label from {CUSTOMERS_REL}\n"
            f"union all select * from {UNKNOWN}",
            {"id": {"C.customer_id": "as_is"}, "label": {"C.name": "as_is"}},
            STAR,
            id="a-star-over-an-unknown-relation",
        ),
        pytest.param(
            f"with both as (select * from {UNKNOWN}\n"
            f"union all select order_id as other_id, status as other_label from {ORDERS_REL})\n"
            "select * from both",
            {},
            STAR,
            id="a-star-in-the-first-branch-of-a-cte",
        ),
    ],
)
def test_branches_that_cannot_be_matched_give_a_record_and_no_wrong_column(
    set_ops_root, tmp_path, sql, expected, message
):
    root = Path(shutil.copytree(set_ops_root, tmp_path / "set_ops", symlinks=True))
    (root / "target/compiled/lineage_set_ops/models/other_names.sql").write_text(sql)
    col, _, errors, _ = get_lineage(open_built(root), [P + "other_names"], 0, 0)
    assert links_into(links_of(col), P + "other_names.") == expand(expected)
    assert not {"x", "other_id", "other_label", "*"} & columns_of(col, "other_names")
    records = records_of(errors, "other_names")
    (record,) = [r for r in records if r["msg"].startswith(UNMATCHED)]
    assert (record["type"], record["msg"]) == ("OptimizeError", message)
    # A star that cannot be expanded is named by a record of its own as well.
    others = [r["msg"] for r in records if r is not record]
    assert all(m.startswith("Star '*' could not be expanded") for m in others)
    assert bool(others) == (message == STAR)
    # The model's SQL with the real relation names.
    assert '"lineage_set_ops"."main"."stg_' in record["context"]["sql"]
    assert "_____" not in record["context"]["sql"]


# --- columns that only choose the rows of a nested query ------------------------------------------


@pytest.mark.parametrize(
    "model, column, every, value",
    [
        pytest.param(
            "paid_once",
            "n_paid",
            {"O.status": "filter", "O.tax": "filter"},
            {},
            id="cte-folded-into-a-scalar-subquery",
        ),
        pytest.param("paid_twice", "n_paid", {}, {}, id="cte-read-twice"),
        pytest.param(
            "paid_twice",
            "last_paid",
            None,
            {"O.order_id": "as_is transform"},
            id="cte-read-twice-with-a-value",
        ),
        pytest.param(
            "open_name",
            "open_name",
            {
                "C.name": "transform",
                "C.customer_id": "filter",
                "O.customer_id": "filter",
                "O.status": "filter",
            },
            {"C.name": "transform"},
            id="correlated-exists",
        ),
        pytest.param(
            "open_name",
            "in_open",
            {
                "C.name": "transform",
                "C.customer_id": "transform",
                "O.customer_id": "transform",
                "O.status": "filter",
            },
            {"C.name": "transform", "C.customer_id": "transform", "O.customer_id": "transform"},
            id="in-subquery",
        ),
        pytest.param(
            "open_name",
            "top_amount",
            {
                "O.amount": "transform",
                "O.customer_id": "filter group_by",
                "C.customer_id": "filter",
                "O.tax": "having",
            },
            {"O.amount": "transform"},
            id="scalar-with-group-by-and-having",
        ),
        pytest.param(
            "open_name",
            "customer_id",
            {"C.customer_id": "as_is"},
            {"C.customer_id": "as_is"},
            id="a-column-beside-the-subqueries",
        ),
    ],
)
def test_a_nested_querys_filter_columns_are_never_the_items_value(
    every_kind, value_only, model, column, every, value
):
    for (col, _, errors, _), expected in ((every_kind, every), (value_only, value)):
        if expected is None:
            continue
        links = links_into(links_of(col), P + model + ".")
        assert {edge: kinds for edge, kinds in links.items() if edge[1] == column} == expand(
            {column: expected}
        )
        assert records_of(errors, model) == []


def test_lineage_filters_apply_to_a_nested_querys_clause_columns(set_ops_root):
    col, _, _, _ = get_lineage(open_built(set_ops_root), [P + "open_name"], 0, 0, ["filter"])
    links = links_into(links_of(col), P + "open_name.")
    assert {edge: kinds for edge, kinds in links.items() if edge[1] == "top_amount"} == expand(
        {"top_amount": {"O.customer_id": "filter", "C.customer_id": "filter", "O.tax": "having"}}
    )


# --- the same shapes in Snowflake and PostgreSQL --------------------------------------------------

SF = "model.shop_sf.stg_orders."
PG_ORDERS = "model.shop_pg.stg_orders."
PG_CUSTOMERS = "model.shop_pg.stg_customers."


@pytest.mark.parametrize(
    "dialect, path, model, sql, expected",
    [
        pytest.param(
            "snowflake",
            "models/marts/customer_totals.sql",
            "model.shop_sf.customer_totals",
            "with both_kinds as (\n"
            "  select customer_id as id, status as label from ANALYTICS.DBT_PROD.STG_ORDERS\n"
            "  union all\n"
            "  select order_id as other_id, source_system as other_label\n"
            "  from ANALYTICS.DBT_PROD.STG_ORDERS\n)\nselect id, label from both_kinds\n",
            {
                (SF + "customer_id", "id"): {"as_is"},
                (SF + "order_id", "id"): {"as_is"},
                (SF + "status", "label"): {"as_is"},
                (SF + "source_system", "label"): {"as_is"},
            },
            id="snowflake-other-names-in-a-cte",
        ),
        pytest.param(
            "snowflake",
            "models/marts/customer_totals.sql",
            "model.shop_sf.customer_totals",
            "select o.order_id, case when exists (\n"
            "  select 1 from ANALYTICS.DBT_PROD.STG_ORDERS as p\n"
            "  where p.customer_id = o.customer_id and p.status = 'open'\n"
            ") then o.amount end as open_amount\nfrom ANALYTICS.DBT_PROD.STG_ORDERS as o\n",
            {
                (SF + "order_id", "order_id"): {"as_is"},
                (SF + "amount", "open_amount"): {"transform"},
                (SF + "customer_id", "open_amount"): {"filter"},
                (SF + "status", "open_amount"): {"filter"},
            },
            id="snowflake-correlated-exists",
        ),
        pytest.param(
            "postgres",
            "models/marts/customer_orders.sql",
            "model.shop_pg.customer_orders",
            'select customer_id as id, full_name as label from "shop"."analytics"."stg_customers"\n'
            "union all\n"
            'select status as label, order_id as id from "shop"."analytics"."stg_orders"\n',
            {
                (PG_CUSTOMERS + "customer_id", "id"): {"as_is"},
                (PG_ORDERS + "status", "id"): {"as_is"},
                (PG_CUSTOMERS + "full_name", "label"): {"as_is"},
                (PG_ORDERS + "order_id", "label"): {"as_is"},
            },
            id="postgres-names-in-another-order",
        ),
        pytest.param(
            "postgres",
            "models/marts/customer_orders.sql",
            "model.shop_pg.customer_orders",
            'with paid as (select order_id from "shop"."analytics"."stg_orders"\n'
            "  where status = 'paid' and amount > 0)\n"
            "select c.customer_id, (select count(*) from paid) as n_paid\n"
            'from "shop"."analytics"."stg_customers" as c\n',
            {
                (PG_CUSTOMERS + "customer_id", "customer_id"): {"as_is"},
                (PG_ORDERS + "status", "n_paid"): {"filter"},
                (PG_ORDERS + "amount", "n_paid"): {"filter"},
            },
            id="postgres-cte-folded-into-a-scalar-subquery",
        ),
    ],
)
def test_the_shapes_in_other_dialects(tmp_path, dialect, path, model, sql, expected):
    root = copy_fixture(tmp_path, dialect)
    package = "shop_sf" if dialect == "snowflake" else "shop_pg"
    (root / "target/compiled" / package / path).write_text(sql)
    col, _, errors, _ = get_lineage(open_project(root, dialect), [model], 0, 0)
    assert links_into(links_of(col), model + ".") == expected
    assert errors == []
    col, _, _, _ = get_lineage(open_project(root, dialect), [model], 0, 0, VALUE)
    assert links_into(links_of(col), model + ".") == {
        edge: kinds for edge, kinds in expected.items() if kinds & set(VALUE)
    }


# --- columns that the SQL leaves unnamed ----------------------------------------------------------


def assert_no_generated_name(col, errors):
    """No node, link or record text holds a name the SQL library made up."""
    assert "_col_" not in json.dumps([col, [e.to_dict() for e in errors]], default=str).lower()


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "unnamed_items",
            {
                "order_id": {"O.order_id": "as_is"},
                "(amount * 2)": {"O.amount": "transform"},
                "(o.tax + 1)": {"O.tax": "transform"},
                "upper(status)": {"O.status": "transform"},
            },
            id="plain-select",
        ),
        pytest.param(
            "unnamed_first_branch",
            {
                "order_id": {"O.order_id": "as_is"},
                "(amount * 2)": {"O.amount": "transform", "O.tax": "as_is"},
                "(select max(tax) from lineage_set_ops.main.stg_orders)": {
                    "O.tax": "transform",
                    "O.amount": "transform",
                },
            },
            id="first-branch-of-a-union",
        ),
        pytest.param(
            "unnamed_scalar",
            {
                "customer_id": {"C.customer_id": "as_is"},
                "(select max(amount) from lineage_set_ops.main.stg_orders)": {
                    "O.amount": "transform"
                },
            },
            id="scalar-subquery",
        ),
        # Both CTEs' second columns come under one generated name; the warehouse keeps them apart.
        pytest.param(
            "unnamed_in_ctes",
            {
                "order_id": {"O.order_id": "as_is join_key"},
                "(amount * 2)": {"O.amount": "transform", "O.order_id": "join_key"},
                "tripled_id": {"O.order_id": "as_is join_key"},
                "(tax * 3)": {"O.tax": "transform", "O.order_id": "join_key"},
            },
            id="stars-over-two-ctes",
        ),
        pytest.param(
            "unnamed_aggregate",
            {
                "customer_id": {"O.customer_id": "as_is group_by"},
                "sum(amount)": {"O.amount": "as_is transform", "O.customer_id": "as_is group_by"},
            },
            id="star-over-an-aggregating-cte",
        ),
    ],
)
def test_unnamed_columns_take_the_names_the_warehouse_gave_them(
    set_ops_root, every_kind, model, expected
):
    col, _, errors, _ = every_kind
    assert links_into(links_of(col), P + model + ".") == expand(expected)
    built = {name.lower() for name in catalog_columns(set_ops_root, model)}
    assert columns_of(col, model) == built >= set(expected)
    assert records_of(errors, model) == []
    assert_no_generated_name(col, errors)


def test_a_star_over_ctes_gives_the_unnamed_columns_under_the_warehouses_names(set_ops_root):
    with duckdb.connect(str(set_ops_root / "lineage_set_ops.duckdb"), read_only=True) as con:

        def rows(sql):
            return con.execute(sql).fetchall()

        assert rows('select "(amount * 2)", "(tax * 3)" from unnamed_in_ctes order by 1') == rows(
            "select amount * 2, tax * 3 from stg_orders order by 1"
        )


ORDERS_SQL = '"lineage_set_ops"."main"."stg_orders"'
ITEMS = (
    'column 2 ("o"."amount" * 2), column 3 ("o"."tax" + 1), column 4 (UPPER("o"."status")), '
    "column 5 (1)"
)


def without_items(catalog):
    del catalog["nodes"][P + "unnamed_items"]


@pytest.mark.parametrize(
    "sql, catalog, expected, message",
    [
        pytest.param(
            None,
            without_items,
            {"order_id": {"O.order_id": "as_is"}},
            ITEMS + ": the catalog does not list the model's columns",
            id="model-not-in-the-catalog",
        ),
        pytest.param(
            f"select order_id, amount * 2, tax from {ORDERS_SQL}",
            None,
            {"order_id": {"O.order_id": "as_is"}, "tax": {"O.tax": "as_is"}},
            f'column 2 ({ORDERS_SQL}."amount" * 2): the catalog lists 5 columns, the query 3',
            id="other-width",
        ),
        pytest.param(
            f"select order_id, amount * 2 from {ORDERS_SQL}\n"
            f"union by name select tax * 3, order_id from {ORDERS_SQL}",
            None,
            {"order_id": {"O.order_id": "as_is"}},
            f'column 2 ({ORDERS_SQL}."amount" * 2), column 1 ({ORDERS_SQL}."tax" * 3)'
            ": its set operation matches the branches by name",
            id="union-by-name",
        ),
    ],
)
def test_unnamed_columns_whose_names_are_not_known_give_a_record_and_no_node(
    set_ops_root, tmp_path, sql, catalog, expected, message
):
    root = Path(shutil.copytree(set_ops_root, tmp_path / "set_ops", symlinks=True))
    if sql:
        (root / "target/compiled/lineage_set_ops/models/unnamed_items.sql").write_text(sql)
    if catalog:
        edit_json(root / "target/catalog.json", catalog)
    col, _, errors, _ = get_lineage(open_built(root), [P + "unnamed_items"], 0, 0)
    assert links_into(links_of(col), P + "unnamed_items.") == expand(expected)
    (record,) = records_of(errors, "unnamed_items")
    assert (record["type"], record["msg"]) == (
        "OptimizeError",
        "No name is known for the model's " + message,
    )
    assert ORDERS_SQL in record["context"]["sql"]
    assert "_____" not in record["context"]["sql"]
    assert_no_generated_name(col, errors)


@pytest.mark.parametrize(
    "dialect, path, model, sql, names, expected",
    [
        pytest.param(
            "snowflake",
            "models/marts/customer_totals.sql",
            "model.shop_sf.customer_totals",
            "select customer_id, sum(amount), count(*) from ANALYTICS.DBT_PROD.STG_ORDERS\n"
            "group by customer_id\n",
            {"CUSTOMER_ID": 1, "SUM(AMOUNT)": 2, "COUNT(*)": 3},
            {
                (SF + "customer_id", "customer_id"): {"as_is", "group_by"},
                (SF + "amount", "sum(amount)"): {"transform"},
                (SF + "customer_id", "sum(amount)"): {"group_by"},
                (SF + "customer_id", "count(*)"): {"group_by"},
            },
            id="snowflake",
        ),
        # The catalog's own order is not the table's: the positions are.
        pytest.param(
            "postgres",
            "models/marts/customer_orders.sql",
            "model.shop_pg.customer_orders",
            'select customer_id, count(*), sum(amount) * 2 from "shop"."analytics"."stg_orders"\n'
            "group by customer_id\n",
            {"?column?": 3, "customer_id": 1, "count": 2},
            {
                (PG_ORDERS + "customer_id", "customer_id"): {"as_is", "group_by"},
                (PG_ORDERS + "customer_id", "count"): {"group_by"},
                (PG_ORDERS + "amount", "?column?"): {"transform"},
                (PG_ORDERS + "customer_id", "?column?"): {"group_by"},
            },
            id="postgres",
        ),
        # PostgreSQL names a cast after its operand, a call after its function, a literal
        # ?column?: the SQL library's names for the first and the last are not the warehouse's.
        pytest.param(
            "postgres",
            "models/marts/customer_orders.sql",
            "model.shop_pg.customer_orders",
            "select customer_id, cast(amount as integer), upper(status), 'x'\n"
            'from "shop"."analytics"."stg_orders"\n',
            {"customer_id": 1, "amount": 2, "upper": 3, "?column?": 4},
            {
                (PG_ORDERS + "customer_id", "customer_id"): {"as_is"},
                (PG_ORDERS + "amount", "amount"): {"transform"},
                (PG_ORDERS + "status", "upper"): {"transform"},
            },
            id="postgres-cast-call-literal",
        ),
        pytest.param(
            "snowflake",
            "models/marts/customer_totals.sql",
            "model.shop_sf.customer_totals",
            'select customer_id, amount::varchar, upper("STATUS")\n'
            "from ANALYTICS.DBT_PROD.STG_ORDERS\n",
            {"CUSTOMER_ID": 1, "AMOUNT::VARCHAR": 2, 'UPPER("STATUS")': 3},
            {
                (SF + "customer_id", "customer_id"): {"as_is"},
                (SF + "amount", "amount::varchar"): {"transform"},
                (SF + "status", 'upper("status")'): {"transform"},
            },
            id="snowflake-cast-and-quoted-call",
        ),
    ],
)
def test_unnamed_columns_in_other_dialects(tmp_path, dialect, path, model, sql, names, expected):
    project = fixture_project(tmp_path, dialect, catalog=name_columns(model, names))
    package = "shop_sf" if dialect == "snowflake" else "shop_pg"
    (tmp_path / f"lineage_{dialect}/target/compiled" / package / path).write_text(sql)
    col, _, errors, _ = get_lineage(project, [model], 0, 0)
    assert links_into(links_of(col), model + ".") == expected
    # The model's columns are the table's, as the catalog writes them (in lower case).
    prefix = model + "."
    assert {n["id"][len(prefix) :] for n in col["nodes"] if n["id"].startswith(prefix)} == {
        name.lower() for name in names
    }
    assert errors == []
    assert_no_generated_name(col, errors)
