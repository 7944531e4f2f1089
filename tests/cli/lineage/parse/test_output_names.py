"""Qualification with the names the warehouse gives a query's columns: DuckDB's names for a name
met twice (`id, id_1`), in the model's output and in the CTEs and derived tables it reads, an
unaliased cast beside a column of the same name through stars, and the positions of the columns
a star gives over a join; each column of the table DuckDB built is a node with its own parents."""

import duckdb
import pytest

from tests.cli.lineage.parse.shape_projects import SF, SF_STG, snowflake_lineage
from tests.cli.lineage.parse_projects import name_columns
from tests.cli.lineage.projects import duckdb_names

CAST = {"amount": {"O.amount": "as_is"}, "CAST(amount AS INTEGER)": {"O.amount": "transform"}}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "same_alias_twice",
            {"id": {"O.order_id": "as_is"}, "id_1": {"O.customer_id": "as_is"}},
            id="one-alias-twice",
        ),
        pytest.param(
            "aliases_by_case",
            {
                "v": {"O.order_id": "as_is"},
                "v_1": {"O.customer_id": "as_is"},
                "amount": {"O.amount": "as_is"},
            },
            id="aliases-differing-in-case",
        ),
        # The second id is not id_1 (the third column's name) but id_1_1... of DuckDB's making.
        pytest.param(
            "name_taken_by_rename",
            {
                "id": {"O.order_id": "as_is"},
                "id_1": {"O.customer_id": "as_is"},
                "id_1_1": {"O.amount": "as_is"},
            },
            id="the-new-name-is-taken",
        ),
        pytest.param(
            "star_over_self_join",
            {
                **{name: {f"O.{name}": "as_is"} for name in ("order_id", "customer_id")},
                **{name: {f"O.{name}": "as_is"} for name in ("status", "amount")},
                **{f"{name}_1": {f"O.{name}": "as_is"} for name in ("order_id", "customer_id")},
                **{f"{name}_1": {f"O.{name}": "as_is"} for name in ("status", "amount")},
            },
            id="star-over-a-self-join",
        ),
        # The USING column once, a coalesce of both sides.
        pytest.param(
            "star_over_using_join",
            {
                "order_id": {"O.order_id": "transform"},
                **{name: {f"O.{name}": "as_is"} for name in ("customer_id", "status", "amount")},
                **{f"{name}_1": {f"O.{name}": "as_is"} for name in ("customer_id", "status")},
                "amount_1": {"O.amount": "as_is"},
            },
            id="star-over-a-using-join",
        ),
        pytest.param(
            "star_then_its_column",
            {
                **{name: {f"O.{name}": "as_is"} for name in ("order_id", "customer_id", "status")},
                "amount": {"O.amount": "as_is"},
                "amount_1": {"O.amount": "as_is"},
            },
            id="a-star-and-one-of-its-columns",
        ),
        pytest.param(
            "same_alias_in_cte",
            {"id": {"O.order_id": "as_is"}, "id_1": {"O.customer_id": "as_is"}},
            id="one-alias-twice-in-a-cte",
        ),
        # The query reads the CTE's renamed column by DuckDB's name for it.
        pytest.param(
            "renamed_read_by_name",
            {
                "order_id": {"O.order_id": "as_is"},
                "order_id_1": {"O.order_id": "as_is"},
                "parent_amount": {"O.amount": "as_is"},
            },
            id="a-renamed-column-read-by-name",
        ),
        pytest.param("cast_beside_column_derived", CAST, id="cast-through-a-star"),
        pytest.param(
            "try_cast_two_levels",
            {
                "amount": {"O.amount": "as_is"},
                "TRY_CAST(amount AS INTEGER)": {"O.amount": "transform"},
            },
            id="try-cast-through-two-stars",
        ),
        pytest.param("cast_beside_column_cte", CAST, id="cast-through-a-cte"),
        # The derived table's kinds join the star's along the way.
        pytest.param(
            "cast_beside_column_union",
            {
                "amount": {"O.amount": "as_is"},
                "CAST(amount AS INTEGER)": {"O.amount": "as_is transform"},
            },
            id="cast-through-a-union",
        ),
        # The star lists the derived table's columns first, as the FROM clause does.
        pytest.param(
            "cast_beside_column_join",
            {
                **CAST,
                "customer_id": {"O.customer_id": "as_is"},
                "id": {"C.id": "as_is"},
                "name": {"C.name": "as_is"},
            },
            id="cast-through-a-join",
        ),
    ],
)
def test_each_column_duckdb_names_has_its_own_parents(
    duckdb_names_root, duckdb_names_answers, model, expected
):
    duckdb_names.check_model(duckdb_names_root, duckdb_names_answers, model, expected)


def test_the_renamed_columns_hold_what_their_links_say(duckdb_names_root):
    with duckdb.connect(str(duckdb_names_root / duckdb_names.DATABASE), read_only=True) as con:

        def rows(sql):
            return con.execute(sql).fetchall()

        assert rows("select id, id_1 from same_alias_twice order by 1") == rows(
            "select order_id, customer_id from raw_orders order by 1"
        )
        assert rows("select order_id_1, amount_1 from star_over_self_join order by 1") == rows(
            "select b.order_id, b.amount from raw_orders a join raw_orders b"
            " on a.customer_id = b.order_id order by 1"
        )
        assert rows(
            'select amount, "CAST(amount AS INTEGER)" from cast_beside_column_join order by 1'
        ) == rows("select amount, amount::integer from raw_orders order by 1")


STG_ORDERS = "ANALYTICS.DBT_PROD.STG_ORDERS"


def test_a_star_over_a_join_gives_the_columns_in_the_order_the_from_clause_reads_them(tmp_path):
    # The unnamed column's name comes from the catalog by position: the derived table's columns
    # come first, as the FROM clause lists it first.
    sql = (
        f"select * from (select AMOUNT * 2 from {STG_ORDERS}) as O join {STG_ORDERS} as T on TRUE\n"
    )
    names = ["AMOUNT * 2", "ORDER_ID", "CUSTOMER_ID", "AMOUNT", "STATUS", "SOURCE_SYSTEM"]
    catalog = name_columns(SF + "customer_totals", {name: i + 1 for i, name in enumerate(names)})
    links, col, errors = snowflake_lineage(tmp_path, sql, catalog)
    assert links[(SF_STG + "amount", "AMOUNT * 2")] == {"transform"}
    assert links[(SF_STG + "source_system", "source_system")] == {"as_is"}
    assert [e.msg for e in errors if e.node_id == SF + "customer_totals"] == []
