"""Names that qualification reads wrongly: the name of a named argument (DuckDB's and
PostgreSQL's `name := value`, `name => value`) and a struct literal's key written as a name
(`{name: city}`) are no columns of the relation the call reads; the value is. Nor is the variable
of a list comprehension or a lambda's parameter."""

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse.shape_projects import SF
from tests.cli.lineage.parse_projects import fixture_project, links_into, links_of, name_columns
from tests.cli.lineage.projects import clauses_fields, duckdb_names, unpivot_joins


def test_the_name_of_a_named_argument_is_no_column(unpivot_joins_root, unpivot_joins_whole):
    col, _, errors, _ = unpivot_joins_whole
    model = "named_arguments"
    expected = {
        "order_id": {"O.order_id": "as_is"},
        "st": {"O.amount": "transform", "O.status": "transform"},
    }
    assert unpivot_joins.links_of_model(unpivot_joins_whole, model) == unpivot_joins.expand(
        expected
    )
    assert unpivot_joins.columns_of(col, model) == unpivot_joins.table_columns(
        unpivot_joins_root, model
    )
    assert unpivot_joins.records_of(errors, model) == []


def test_a_struct_key_written_as_a_name_is_no_column(clauses_fields_root, clauses_fields_answers):
    every_kind, _ = clauses_fields_answers
    # `name` is a column of the table too; `id` is none.
    expected = {
        "town": {"C.city": "as_is"},
        "whole": {"C.city": "transform", "C.customer_id": "transform"},
        "customer_id": {"C.customer_id": "as_is"},
    }
    clauses_fields.assert_the_answer(
        clauses_fields_root, every_kind, "struct_field_name_keys", expected
    )


PG = "model.shop_pg."


@pytest.mark.parametrize(
    "dialect, sql, names",
    [
        pytest.param(
            "postgres",
            "select customer_id, f(a := amount, b := status) as st\n"
            'from "shop"."analytics"."stg_orders"\n',
            {"customer_id": 1, "st": 2},
            id="postgres-colon-equals",
        ),
        pytest.param(
            "postgres",
            "select customer_id, f(a => amount, b => status) as st\n"
            'from "shop"."analytics"."stg_orders"\n',
            {"customer_id": 1, "st": 2},
            id="postgres-arrow",
        ),
        # Joined, a name that no relation has would be unresolved, and one that both have
        # ambiguous.
        pytest.param(
            "postgres",
            "select o.customer_id, f(a := o.amount, customer_id := o.status) as st\n"
            'from "shop"."analytics"."stg_orders" as o\n'
            'join "shop"."analytics"."stg_customers" as c on c.customer_id = o.customer_id\n',
            {"customer_id": 1, "st": 2},
            id="postgres-joined",
        ),
        pytest.param(
            "snowflake",
            "select customer_id, my_udf(a => amount, b => status) as st\n"
            "from ANALYTICS.DBT_PROD.STG_ORDERS\n",
            {"CUSTOMER_ID": 1, "ST": 2},
            id="snowflake-arrow",
        ),
    ],
)
def test_named_arguments_in_other_dialects(tmp_path, dialect, sql, names):
    if dialect == "postgres":
        model, package, path = PG + "customer_orders", "shop_pg", "customer_orders.sql"
        orders = PG + "stg_orders."
    else:
        model, package, path = SF + "customer_totals", "shop_sf", "customer_totals.sql"
        orders = SF + "stg_orders."
    project = fixture_project(tmp_path, dialect, catalog=name_columns(model, names))
    (tmp_path / f"lineage_{dialect}/target/compiled" / package / "models/marts" / path).write_text(
        sql
    )
    col, _, errors, _ = get_lineage(project, [model], 0, 0)
    links = links_into(links_of(col), model + ".")
    expected = {
        (orders + "customer_id", "customer_id"): {"as_is"},
        (orders + "amount", "st"): {"transform"},
        (orders + "status", "st"): {"transform"},
    }
    # Every column reads a join's key besides its value.
    values = {key: kinds - {"join_key"} for key, kinds in links.items()}
    assert {key: kinds for key, kinds in values.items() if kinds} == expected
    assert errors == []


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "comprehension",
            {"doubled": {"C.id": "transform"}, "name": {"C.name": "as_is"}},
            id="comprehension-with-a-condition",
        ),
        pytest.param(
            "comprehension_in_cte",
            {"ids": {"C.id": "transform"}, "name": {"C.name": "as_is"}},
            id="comprehension-in-a-cte",
        ),
        # The lambda's parameter has the name of a column of the table it reads.
        pytest.param(
            "lambda_parameter",
            {"next_ids": {"C.id": "transform"}, "name": {"C.name": "as_is"}},
            id="lambda-parameter",
        ),
    ],
)
def test_the_variable_of_a_comprehension_or_lambda_is_no_column(
    duckdb_names_root, duckdb_names_answers, model, expected
):
    duckdb_names.check_model(duckdb_names_root, duckdb_names_answers, model, expected)
