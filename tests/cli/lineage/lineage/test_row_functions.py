"""Functions that return rows, given a column of another relation of their query, are read as an
UNNEST is: their output columns take their values from the columns they read, and those columns
choose the rows of every column of the query (each row stands once for each row the function
gives). In FROM after a comma, in a CROSS JOIN, LATERAL or LEFT JOIN ... ON TRUE, in Snowflake's
TABLE(...), in Databricks' LATERAL VIEW, and in the select list where the dialect expands such a
call into rows (known by its name); one with literal arguments only chooses no row by a column."""

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import copy_fixture, links_into, links_of, open_project
from tests.cli.lineage.projects import rows_names

# Each order as many times as its customer's id says.
BY_CUSTOMER = {"O.order_id": "as_is", "O.customer_id": "filter"}
COUNTED_OUT = {"O.customer_id": "filter transform"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "series_comma",
            {"order_id": BY_CUSTOMER, "slot": COUNTED_OUT},
            id="generate-series-after-a-comma",
        ),
        pytest.param(
            "range_cross_join",
            {"order_id": BY_CUSTOMER, "i": COUNTED_OUT},
            id="cross-join-range",
        ),
        # A customer id of 0 would keep its order once, with no number.
        pytest.param(
            "range_left_join",
            {"order_id": BY_CUSTOMER, "i": COUNTED_OUT},
            id="left-join-range-on-true",
        ),
        pytest.param(
            "series_literal",
            {"order_id": {"O.order_id": "as_is"}},
            id="literal-arguments-choose-no-row",
        ),
        pytest.param(
            "series_counted",
            {"slots": {"O.customer_id": "filter"}},
            id="a-count-of-the-rows-it-gives",
        ),
    ],
)
def test_a_table_function_reads_its_arguments_and_chooses_every_row(
    rows_names_root, rows_names_answers, model, expected
):
    every_kind, _ = rows_names_answers
    rows_names.assert_the_answer(rows_names_root, every_kind, model, expected)


# A model of each hand-made warehouse fixture that takes other SQL, the relation it reads and the
# prefix of that relation's columns in the answer.
FIXTURES = {
    "postgres": (
        "shop_pg/models/marts/customer_orders.sql",
        "model.shop_pg.customer_orders",
        '"shop"."analytics"."stg_orders"',
        "model.shop_pg.stg_orders.",
    ),
    "redshift": (
        "warehouse_rs/models/marts/customer_totals.sql",
        "model.warehouse_rs.customer_totals",
        '"dev"."analytics"."stg_orders"',
        "model.warehouse_rs.stg_orders.",
    ),
    "snowflake": (
        "shop_sf/models/marts/customer_totals.sql",
        "model.shop_sf.customer_totals",
        "ANALYTICS.DBT_PROD.STG_ORDERS",
        "model.shop_sf.stg_orders.",
    ),
    "databricks": (
        "lakehouse/models/marts/customer_totals.sql",
        "model.lakehouse.customer_totals",
        "`main`.`sales`.`stg_orders`",
        "model.lakehouse.stg_orders.",
    ),
}


def answer_for(tmp_path, dialect, sql):
    """The links into the columns of a fixture model whose compiled SQL is `sql` (`{orders}` the
    relation of its orders), as {column: {parent column: "kinds"}}, and its problem records."""
    path, model, orders, parent = FIXTURES[dialect]
    root = copy_fixture(tmp_path, dialect)
    (root / "target/compiled" / path).write_text(sql.format(orders=orders))
    col, _, errors, _ = get_lineage(open_project(root, dialect), [model], 0, 0)
    out = {}
    for (source, column), kinds in links_into(links_of(col), model + ".").items():
        out.setdefault(column, {})[source.removeprefix(parent)] = " ".join(sorted(kinds))
    return out, [e.msg for e in errors]


# The status turned into rows: every column is its status's rows.
BY_STATUS = {"order_id": {"order_id": "as_is", "status": "filter"}}
FROM_STATUS = {"status": "filter transform"}
BY_AMOUNT = {"customer_id": {"customer_id": "as_is", "amount": "filter"}}
FROM_AMOUNT = {"amount": "filter transform"}


@pytest.mark.parametrize(
    "dialect, sql, expected",
    [
        pytest.param(
            "postgres",
            "select o.customer_id, g.slot from {orders} o, generate_series(1, o.amount) g(slot)",
            {**BY_AMOUNT, "slot": FROM_AMOUNT},
            id="postgres-generate-series-after-a-comma",
        ),
        # The function's one column is named after its alias.
        pytest.param(
            "postgres",
            "select o.customer_id, m from {orders} o, generate_series(date '2024-01-01', "
            "date '2024-01-01' + o.amount * interval '1 month', interval '1 month') m",
            {**BY_AMOUNT, "m": FROM_AMOUNT},
            id="postgres-months-of-a-subscription",
        ),
        pytest.param(
            "postgres",
            "select o.order_id, x.k from {orders} o "
            "cross join lateral jsonb_object_keys(o.status::jsonb) x(k)",
            {**BY_STATUS, "k": FROM_STATUS},
            id="postgres-cross-join-lateral",
        ),
        # A status without keys keeps its row once, one with three keys gives three.
        pytest.param(
            "postgres",
            "select o.order_id, x.k from {orders} o "
            "left join lateral jsonb_object_keys(o.status::jsonb) x(k) on true",
            {**BY_STATUS, "k": FROM_STATUS},
            id="postgres-left-join-lateral-on-true",
        ),
        # Columns the alias does not list are read through it all the same.
        pytest.param(
            "postgres",
            "select o.order_id, kv.key, kv.value "
            "from {orders} o, jsonb_each_text(o.status::jsonb) kv",
            {**BY_STATUS, "key": FROM_STATUS, "value": FROM_STATUS},
            id="postgres-each-text-without-column-names",
        ),
        pytest.param(
            "postgres",
            "select o.order_id, r.a from {orders} o, jsonb_to_recordset(o.status::jsonb) r(a int)",
            {**BY_STATUS, "a": FROM_STATUS},
            id="postgres-to-recordset",
        ),
        pytest.param(
            "postgres",
            "select o.order_id, generate_series from {orders} o, generate_series(1, o.amount)",
            {
                "order_id": {"order_id": "as_is", "amount": "filter"},
                "generate_series": FROM_AMOUNT,
            },
            id="postgres-without-an-alias",
        ),
        # Two arrays side by side: each column is its own array's, the rows as many as the longer.
        pytest.param(
            "postgres",
            "select o.order_id, u.x, u.y from {orders} o, "
            "unnest(array[o.amount], array[o.status]) u(x, y)",
            {
                "order_id": {"order_id": "as_is", "amount": "filter", "status": "filter"},
                "x": {"amount": "as_is filter transform", "status": "filter"},
                "y": {"status": "as_is filter transform", "amount": "filter"},
            },
            id="postgres-unnest-of-two-arrays",
        ),
        # Its argument written without the relation's name, its one column named by its alias.
        pytest.param(
            "postgres",
            "select order_id, part from {orders}, regexp_split_to_table(status, '/') as part",
            {**BY_STATUS, "part": FROM_STATUS},
            id="postgres-argument-without-its-relation",
        ),
        pytest.param(
            "postgres",
            "select tag, count(*) as n from {orders}, jsonb_array_elements_text(status::jsonb) tag "
            "group by tag",
            {"tag": {"status": "filter group_by transform"}, "n": {"status": "filter group_by"}},
            id="postgres-rows-of-an-argument-without-its-relation-counted",
        ),
        pytest.param(
            "postgres",
            "select order_id, x from {orders} cross join lateral "
            "unnest(string_to_array(status, '/')) x",
            {**BY_STATUS, "x": FROM_STATUS},
            id="postgres-lateral-unnest-of-a-column-without-its-relation",
        ),
        pytest.param(
            "snowflake",
            "select customer_id, f.value as total_amount from {orders}, "
            "lateral flatten(input => amount) f",
            {**BY_AMOUNT, "total_amount": FROM_AMOUNT},
            id="snowflake-lateral-flatten-of-a-column-without-its-relation",
        ),
        pytest.param(
            "postgres",
            "select customer_id, generate_series(1, amount) as slot from {orders}",
            {**BY_AMOUNT, "slot": FROM_AMOUNT},
            id="postgres-generate-series-in-the-select-list",
        ),
        pytest.param(
            "postgres",
            "select order_id, regexp_split_to_table(status, '/') as part from {orders}",
            {**BY_STATUS, "part": FROM_STATUS},
            id="postgres-split-to-rows-in-the-select-list",
        ),
        pytest.param(
            "postgres",
            "select o.customer_id, g.slot from {orders} o, generate_series(1, 3) g(slot)",
            {"customer_id": {"customer_id": "as_is"}},
            id="postgres-literal-arguments",
        ),
        pytest.param(
            "redshift",
            "select customer_id, generate_series(1, amount) as total_amount from {orders}",
            {**BY_AMOUNT, "total_amount": FROM_AMOUNT},
            id="redshift-generate-series-in-the-select-list",
        ),
        pytest.param(
            "snowflake",
            "select o.customer_id, f.value as total_amount from {orders} as o, "
            "table(flatten(o.amount)) f",
            {**BY_AMOUNT, "total_amount": FROM_AMOUNT},
            id="snowflake-table-flatten",
        ),
        pytest.param(
            "snowflake",
            "select o.customer_id, s.value as total_amount from {orders} as o, "
            "table(split_to_table(o.amount, ',')) s",
            {**BY_AMOUNT, "total_amount": FROM_AMOUNT},
            id="snowflake-split-to-table",
        ),
        pytest.param(
            "databricks",
            "select customer_id, explode_outer(split(amount, ',')) as total_amount from {orders}",
            {**BY_AMOUNT, "total_amount": FROM_AMOUNT},
            id="databricks-explode-outer-in-the-select-list",
        ),
        pytest.param(
            "databricks",
            "select o.customer_id, x.total_amount from {orders} o "
            "lateral view outer posexplode(split(o.amount, ',')) x as pos, total_amount",
            {**BY_AMOUNT, "total_amount": FROM_AMOUNT},
            id="databricks-lateral-view-outer-posexplode",
        ),
        # stack(2, ...) gives two rows for each, whatever it spreads over them.
        pytest.param(
            "databricks",
            "select customer_id, stack(2, amount, order_id) as total_amount from {orders}",
            {
                "customer_id": {"customer_id": "as_is"},
                "total_amount": {"amount": "transform", "order_id": "transform"},
            },
            id="databricks-stack",
        ),
    ],
)
def test_a_function_that_returns_rows_in_each_dialect(tmp_path, dialect, sql, expected):
    assert answer_for(tmp_path, dialect, sql) == (expected, [])


# An argument written without its relation that no relation before the call can be said to hold
# (two list it; or the call is a subquery's only relation) is told, never read as nothing.
@pytest.mark.parametrize(
    "sql, expected",
    [
        pytest.param(
            "select o.order_id, tag from {orders} o join {orders} p on p.order_id = o.order_id, "
            "jsonb_array_elements_text(status::jsonb) tag",
            {"order_id": {"order_id": "as_is join_key"}, "tag": {"order_id": "join_key"}},
            id="two-relations-list-it",
        ),
        pytest.param(
            "select customer_id, (select count(*) from generate_series(1, amount)) as n "
            "from {orders}",
            {"customer_id": {"customer_id": "as_is"}},
            id="the-outer-querys-column",
        ),
    ],
)
def test_an_argument_that_cannot_be_placed_is_told(tmp_path, sql, expected):
    column = "status" if "status" in sql else "amount"
    told = f"Column '{column}' could not be resolved in main clause. Please qualify this column."
    assert answer_for(tmp_path, "postgres", sql) == (expected, [told])
