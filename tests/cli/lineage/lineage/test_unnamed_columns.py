"""Columns of a model's output that its SQL leaves unnamed: named as the warehouse named them (the
catalog's names, by position), or left out with a record."""

import json
import shutil
from pathlib import Path

import duckdb
import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage import parse_projects
from tests.cli.lineage.parse_projects import links_into, links_of, open_built
from tests.cli.lineage.projects import duckdb_names, names_unpivot, set_ops


def assert_no_generated_name(col, errors):
    """No node, link or record text holds a name the SQL library made up."""
    assert "_col_" not in json.dumps([col, [e.to_dict() for e in errors]], default=str).lower()


CASE = (
    "CASE  WHEN ((amount > 5)) THEN ('large') WHEN ((amount > 3)) THEN ('medium') ELSE 'small' END"
)


@pytest.mark.parametrize(
    "project, model, expected",
    [
        pytest.param(
            set_ops,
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
            set_ops,
            "unnamed_first_branch",
            {
                "order_id": {"O.order_id": "as_is"},
                "(amount * 2)": {"O.amount": "transform", "O.tax": "as_is"},
                "(SELECT max(tax) FROM lineage_set_ops.main.stg_orders)": {
                    "O.tax": "transform",
                    "O.amount": "transform",
                },
            },
            id="first-branch-of-a-union",
        ),
        pytest.param(
            set_ops,
            "unnamed_scalar",
            {
                "customer_id": {"C.customer_id": "as_is"},
                "(SELECT max(amount) FROM lineage_set_ops.main.stg_orders)": {
                    "O.amount": "transform"
                },
            },
            id="scalar-subquery",
        ),
        # Both CTEs' second columns come under one generated name; the warehouse keeps them apart.
        pytest.param(
            set_ops,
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
            set_ops,
            "unnamed_aggregate",
            {
                "customer_id": {"O.customer_id": "as_is group_by"},
                "sum(amount)": {"O.amount": "as_is transform", "O.customer_id": "as_is group_by"},
            },
            id="star-over-an-aggregating-cte",
        ),
        # The SQL library named both casts amount: one node for two columns, neither of them real.
        pytest.param(
            names_unpivot,
            "cast_items",
            {
                "order_id": {"O.order_id": "as_is"},
                "CAST(amount AS INTEGER)": {"O.amount": "transform"},
                "CAST(amount AS VARCHAR)": {"O.amount": "transform"},
                # In parentheses, the column passes through.
                "tax": {"O.tax": "as_is"},
            },
            id="cast-and-double-colon-cast",
        ),
        # DuckDB keeps the quotes of a quoted column in the name it gives a call.
        pytest.param(
            names_unpivot,
            "quoted_calls",
            {
                "order_id": {"O.order_id": "as_is"},
                'upper("name")': {"O.name": "transform"},
                'length("name")': {"O.name": "transform"},
            },
            id="calls-on-a-quoted-column",
        ),
        pytest.param(
            names_unpivot,
            "literal_items",
            {"order_id": {"O.order_id": "as_is"}, "amount": {"O.amount": "transform"}},
            id="literals-beside-an-aliased-cast",
        ),
        pytest.param(
            names_unpivot,
            "cast_first_branch",
            {
                "order_id": {"O.order_id": "as_is", "O.customer_id": "as_is"},
                "CAST(amount AS INTEGER)": {"O.amount": "transform", "O.tax": "as_is"},
            },
            id="cast-in-the-first-branch-of-a-union",
        ),
        # Names that were right stay right.
        pytest.param(
            names_unpivot,
            "named_as_before",
            {
                "order_id": {"O.order_id": "as_is"},
                "(amount * 2)": {"O.amount": "transform"},
                "COALESCE(status, 'x')": {"O.status": "transform"},
                CASE: {"O.amount": "transform"},
            },
            id="arithmetic-coalesce-case",
        ),
        # The catalog's spelling, byte for byte: the table's column is no lower-cased name.
        pytest.param(
            names_unpivot,
            "window_unnamed",
            {
                "order_id": {"O.order_id": "as_is"},
                "count() OVER (PARTITION BY status)": {"O.status": "transform"},
            },
            id="window",
        ),
        pytest.param(
            names_unpivot,
            "counted",
            {
                "customer_id": {"O.customer_id": "as_is group_by"},
                "count_star()": {"O.customer_id": "group_by"},
                "sum(tax)": {"O.tax": "transform", "O.customer_id": "group_by"},
            },
            id="aggregates",
        ),
    ],
)
def test_unnamed_columns_take_the_names_the_warehouse_gave_them(
    set_ops_root, every_kind, names_unpivot_root, names_unpivot_whole, project, model, expected
):
    root, (col, _, errors, _) = {
        set_ops: (set_ops_root, every_kind),
        names_unpivot: (names_unpivot_root, names_unpivot_whole),
    }[project]
    assert links_into(links_of(col), project.P + model + ".") == project.expand(expected)
    # Every node of the model is a column of the table DuckDB built, and every column of the
    # table a node, those named after an expression as DuckDB spells them.
    built = {
        parse_projects.as_answered(name)
        for name in parse_projects.table_columns(Path(root) / project.DATABASE, model)
    }
    assert project.columns_of(col, model) == built >= set(expected)
    assert project.records_of(errors, model) == []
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
    del catalog["nodes"][set_ops.P + "unnamed_items"]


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
            # Without ALL, the union makes equal rows one: what its branches read groups them.
            {
                "order_id": {
                    "O.order_id": "as_is group_by",
                    "O.amount": "group_by",
                    "O.tax": "group_by",
                }
            },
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
        parse_projects.edit_json(root / "target/catalog.json", catalog)
    col, _, errors, _ = get_lineage(open_built(root), [set_ops.P + "unnamed_items"], 0, 0)
    assert links_into(links_of(col), set_ops.P + "unnamed_items.") == set_ops.expand(expected)
    (record,) = set_ops.records_of(errors, "unnamed_items")
    assert (record["type"], record["msg"]) == (
        "OptimizeError",
        "No name is known for the model's " + message,
    )
    assert ORDERS_SQL in record["context"]["sql"]
    assert "_____" not in record["context"]["sql"]
    assert_no_generated_name(col, errors)


PG_ORDERS_SQL = '"shop"."analytics"."stg_orders"'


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
                (set_ops.SF + "customer_id", "customer_id"): {"as_is", "group_by"},
                (set_ops.SF + "amount", "SUM(AMOUNT)"): {"transform"},
                (set_ops.SF + "customer_id", "SUM(AMOUNT)"): {"group_by"},
                (set_ops.SF + "customer_id", "COUNT(*)"): {"group_by"},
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
                (set_ops.PG_ORDERS + "customer_id", "customer_id"): {"as_is", "group_by"},
                (set_ops.PG_ORDERS + "customer_id", "count"): {"group_by"},
                (set_ops.PG_ORDERS + "amount", "?column?"): {"transform"},
                (set_ops.PG_ORDERS + "customer_id", "?column?"): {"group_by"},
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
                (set_ops.PG_ORDERS + "customer_id", "customer_id"): {"as_is"},
                (set_ops.PG_ORDERS + "amount", "amount"): {"transform"},
                (set_ops.PG_ORDERS + "status", "upper"): {"transform"},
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
                (set_ops.SF + "customer_id", "customer_id"): {"as_is"},
                (set_ops.SF + "amount", "AMOUNT::VARCHAR"): {"transform"},
                (set_ops.SF + "status", 'UPPER("STATUS")'): {"transform"},
            },
            id="snowflake-cast-and-quoted-call",
        ),
        # Through a star over a CTE or derived table: PostgreSQL names a cast after its operand,
        # and the query around the CTE may read it so.
        pytest.param(
            *set_ops.PG_CUSTOMER_ORDERS,
            f"with c as (select customer_id, amount::integer from {PG_ORDERS_SQL})\n"
            "select * from c where amount > 1\n",
            {"customer_id": 1, "amount": 2},
            {
                (set_ops.PG_ORDERS + "customer_id", "customer_id"): {"as_is"},
                (set_ops.PG_ORDERS + "amount", "customer_id"): {"filter"},
                (set_ops.PG_ORDERS + "amount", "amount"): {"transform", "filter"},
            },
            id="postgres-star-over-a-cte-filtered-by-the-casts-name",
        ),
        pytest.param(
            *set_ops.PG_CUSTOMER_ORDERS,
            f"with c as (select customer_id, amount::integer from {PG_ORDERS_SQL})\n"
            "select c.amount, c.customer_id from c\n",
            {"amount": 1, "customer_id": 2},
            {
                (set_ops.PG_ORDERS + "customer_id", "customer_id"): {"as_is"},
                (set_ops.PG_ORDERS + "amount", "amount"): {"transform"},
            },
            id="postgres-a-ctes-cast-read-by-its-operands-name",
        ),
        pytest.param(
            *set_ops.PG_CUSTOMER_ORDERS,
            f"select * from (select customer_id, 'Café' from {PG_ORDERS_SQL}) as d\n",
            {"customer_id": 1, "?column?": 2},
            {(set_ops.PG_ORDERS + "customer_id", "customer_id"): {"as_is"}},
            id="postgres-literal-through-a-star",
        ),
        pytest.param(
            *set_ops.SF_TOTALS,
            "with c as (select customer_id, amount::varchar, 'Café'\n"
            "  from ANALYTICS.DBT_PROD.STG_ORDERS)\nselect * from c\n",
            {"CUSTOMER_ID": 1, "AMOUNT::VARCHAR": 2, "'Café'": 3},
            {
                (set_ops.SF + "customer_id", "customer_id"): {"as_is"},
                (set_ops.SF + "amount", "AMOUNT::VARCHAR"): {"transform"},
            },
            id="snowflake-cast-and-literal-through-a-star",
        ),
    ],
)
def test_unnamed_columns_in_other_dialects(tmp_path, dialect, path, model, sql, names, expected):
    project = parse_projects.fixture_project(
        tmp_path, dialect, catalog=parse_projects.name_columns(model, names)
    )
    package = "shop_sf" if dialect == "snowflake" else "shop_pg"
    (tmp_path / f"lineage_{dialect}/target/compiled" / package / path).write_text(sql)
    col, _, errors, _ = get_lineage(project, [model], 0, 0)
    assert links_into(links_of(col), model + ".") == expected
    # The model's columns are the table's: customer_id, which the SQL names, in lower case, the
    # others as the catalog writes them.
    prefix = model + "."
    assert {n["id"][len(prefix) :] for n in col["nodes"] if n["id"].startswith(prefix)} == {
        name.lower() if name.lower() == "customer_id" else name for name in names
    }
    assert errors == []
    assert_no_generated_name(col, errors)


CAST_ITEMS = (
    'column 2 (CAST("lineage_names_unpivot"."main"."stg_orders"."amount" AS INT)), '
    'column 3 (CAST("lineage_names_unpivot"."main"."stg_orders"."amount" AS TEXT))'
)


def reorder(catalog):
    """A catalog older than the SQL: tax stood where the first cast stands now."""
    columns = catalog["nodes"][names_unpivot.P + "cast_items"]["columns"]
    columns["tax"]["index"], columns["CAST(amount AS INTEGER)"]["index"] = 2, 4


def forget(catalog):
    del catalog["nodes"][names_unpivot.P + "cast_items"]


@pytest.mark.parametrize(
    "catalog, why",
    [
        pytest.param(
            reorder,
            "the catalog's name for column 2, 'tax', is that of another of its columns",
            id="catalog-names-another-column",
        ),
        pytest.param(forget, "the catalog does not list the model's columns", id="not-catalogued"),
    ],
)
def test_an_unnamed_column_whose_name_is_not_known_gives_a_record_and_no_node(
    names_unpivot_root, tmp_path, catalog, why
):
    root = Path(shutil.copytree(names_unpivot_root, tmp_path / "copy", symlinks=True))
    parse_projects.edit_json(root / "target/catalog.json", catalog)
    col, _, errors, _ = get_lineage(open_built(root), [names_unpivot.P + "cast_items"], 0, 0)
    # The columns that have names keep their lineage; no node is renamed into another.
    assert links_into(links_of(col), names_unpivot.P + "cast_items.") == names_unpivot.expand(
        {"order_id": {"O.order_id": "as_is"}, "tax": {"O.tax": "as_is"}}
    )
    assert not {"amount", "_col_1", "_col_2"} & names_unpivot.columns_of(col, "cast_items")
    assert names_unpivot.records_of(errors, "cast_items") == [
        ("OptimizeError", f"No name is known for the model's {CAST_ITEMS}: {why}")
    ]


def test_a_columns_expression_under_a_name_of_its_own_gives_a_record_and_no_node(
    duckdb_names_root, duckdb_names_answers
):
    # COLUMNS('q(\d)') AS 'quarter_\1' stands for the columns quarter_1 to quarter_3, which only
    # the warehouse finds: they are the catalog's nodes, without links; the other column keeps
    # its own.
    model = "columns_renamed"
    for answer in duckdb_names_answers:
        col, _, errors, _ = answer
        assert duckdb_names.links_of_model(answer, model) == (
            duckdb_names.expand({"status": {"O.status": "as_is"}})
        )
        assert duckdb_names.columns_of(col, model) == duckdb_names.table_columns(
            duckdb_names_root, model
        )
        assert duckdb_names.records_of(errors, model) == [
            (
                "OptimizeError",
                "Cannot follow the model's column 2 (COLUMNS('q(\\d)') AS \"quarter_\\1\"): the "
                "columns that a COLUMNS expression selects are not known",
            )
        ]
