"""Qualification checks, the optimiser pass and the problem records of one model's SQL."""

import pytest
import sqlglot
from sqlglot import exp
from sqlglot.errors import OptimizeError
from sqlglot.optimizer.qualify import qualify

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lib.errors import KestrovanCliError, KestrovanErrorType
from kestrovan.cli.lineage.parse import (
    RULES,
    VALIDATE_RULES,
    build_cli_error,
    get_lowest_cte,
    get_parents,
    optimize_sql_item,
    process_qualification_errors,
    qualify_sql_item,
    validate_qualify_columns_errors,
)

RULE_NAMES = (
    "[pushdown_projections, normalize, unnest_subqueries, pushdown_predicates, "
    "optimize_joins, eliminate_subqueries, merge_subqueries, eliminate_joins, "
    "eliminate_ctes, quote_identifiers]"
)


def qualified(sql, schema=None, dialect="duckdb"):
    """The tree as the analysis qualifies it, without checking."""
    return qualify(
        sqlglot.parse_one(sql, dialect=dialect),
        dialect=dialect,
        schema=schema,
        validate_qualify_columns=False,
        quote_identifiers=False,
        identify=False,
        infer_schema=True,
    )


def findings(sql, schema=None, dialect="duckdb"):
    found = validate_qualify_columns_errors(qualified(sql, schema, dialect))
    assert all(isinstance(f, OptimizeError) for f in found)
    return [str(f) for f in found]


def column(tree, name, table=""):
    return next(c for c in tree.find_all(exp.Column) if c.name == name and c.table == table)


def test_constants():
    assert [rule.__name__ for rule in RULES] == RULE_NAMES.strip("[]").split(", ")
    assert RULES[-1].__module__ == "sqlglot.optimizer.qualify_columns"
    assert len(VALIDATE_RULES) == 0


NESTED = """
with outer_cte as (
    with inner_cte as (
        select * from (select zz.a from t1 join t2 on t1.id = t2.id) as sub
    )
    select yy.b from inner_cte join t3 on inner_cte.a = t3.a join t4 on t3.id = t4.id
)
select * from outer_cte
"""


def test_parents_run_from_the_node_to_the_root():
    tree = sqlglot.parse_one("select a from t where b > 1")
    b = column(tree, "b")
    parents = get_parents([b])
    assert parents[0] is b and parents[-1] is tree
    assert [type(node).__name__ for node in parents] == ["Column", "GT", "Where", "Select"]
    # Only the last node counts; the given ones come first and the given list stays as it was.
    given = [tree, b]
    assert get_parents(given)[:2] == [tree, b] and len(get_parents(given)) == 5
    assert given == [tree, b]


def test_parents_of_the_root_and_of_a_tuple():
    tree = sqlglot.parse_one("select a from t")
    assert get_parents([tree]) == [tree]
    assert get_parents((column(tree, "a"),)) == (column(tree, "a"), tree.expressions[0].parent)


def test_lowest_cte_is_the_innermost():
    tree = sqlglot.parse_one(NESTED)
    assert get_lowest_cte([column(tree, "a", "zz")]) == "inner_cte"
    assert get_lowest_cte((column(tree, "b", "yy"),)) == "outer_cte"
    # Only the last node of the sequence is walked up from.
    assert get_lowest_cte([column(tree, "a", "zz"), tree]) is None
    assert get_lowest_cte([sqlglot.parse_one("select x from t").expressions[0]]) is None


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("select o.id, o.amount from orders as o", []),
        (
            "select c.id, zz.amount from orders as o join customers as c on o.cid = c.id",
            [
                "Column 'zz.amount' could not be resolved in main clause. "
                "Please qualify this column."
            ],
        ),
        (
            "select amount from orders as o join customers as c on o.cid = c.id",
            [
                "Column 'amount' could not be resolved in main clause. Please qualify this column.",
                "Ambiguous column 'amount' in main clause. Please qualify this column.",
            ],
        ),
        (
            "with totals as (select amount from orders as o join customers as c on o.cid = c.id) "
            "select * from totals",
            [
                "Column 'amount' could not be resolved in cte: 'totals'. "
                "Please qualify this column.",
                "Ambiguous column 'amount' in cte: 'totals'. Please qualify this column.",
            ],
        ),
        # A correlated subquery may name the outer query's tables.
        (
            "select o.id from orders as o where exists "
            "(select 1 from items as i join skus as s on i.sku = s.sku where i.order_id = o.id)",
            [],
        ),
        # A set operation inside a subquery belongs to it: its output columns are no columns of
        # the outer query.
        (
            "select o.id from orders as o where o.cid in "
            "(select c.id from customers as c union select i.cid from items as i order by id)",
            [],
        ),
        (
            NESTED,
            [
                "Column 'zz.a' could not be resolved in cte: 'inner_cte'. "
                "Please qualify this column.",
                "Column 'yy.b' could not be resolved in cte: 'outer_cte'. "
                "Please qualify this column.",
            ],
        ),
    ],
)
def test_findings(sql, expected):
    assert findings(sql) == expected


def test_column_text_is_the_default_rendering():
    # Quotes kept, comments left out.
    sql = 'select "Zz"."Amount" /* money */ from orders as o join customers as c on o.cid = c.id'
    assert findings(sql, dialect="postgres") == [
        'Column \'"Zz"."Amount"\' could not be resolved in main clause. Please qualify this column.'
    ]


def test_an_uncorrelated_subquery_is_checked():
    sql = (
        "select o.id from orders as o join "
        "(select zz.sku from items as i join skus as s on i.sku = s.sku) as x on true"
    )
    assert findings(sql) == [
        "Column 'zz.sku' could not be resolved in main clause. Please qualify this column."
    ]


def test_a_pivot_scope_reports_only_ambiguous_columns():
    pivot = "select zz.w, r from t1 pivot (sum(v) for k in ('a', 'b')) as p join t2 on p.id = t2.id"
    assert findings(pivot, dialect="snowflake") == [
        "Ambiguous column 'V' in main clause. Please qualify this column.",
        "Ambiguous column 'K' in main clause. Please qualify this column.",
    ]
    # The same columns without the pivot are also unresolved.
    assert findings("select zz.w, r from t1 join t2 on t1.id = t2.id", dialect="snowflake") == [
        "Column 'ZZ.W' could not be resolved in main clause. Please qualify this column.",
        "Column 'R' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'R' in main clause. Please qualify this column.",
    ]


def test_findings_come_scope_by_scope_unresolved_first():
    sql = (
        "with a as (select x, y from t1 join t2 on t1.id = t2.id) "
        "select q from a join t3 on true join t4 on true"
    )
    assert findings(sql) == [
        "Column 'x' could not be resolved in cte: 'a'. Please qualify this column.",
        "Column 'y' could not be resolved in cte: 'a'. Please qualify this column.",
        "Ambiguous column 'x' in cte: 'a'. Please qualify this column.",
        "Ambiguous column 'y' in cte: 'a'. Please qualify this column.",
        "Column 'q' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'q' in main clause. Please qualify this column.",
    ]


def test_set_operations_are_checked_in_their_branches():
    sql = (
        "select zz.a from t1 join t2 on t1.id = t2.id "
        "union all select yy.a from t3 join t4 on t3.id = t4.id"
    )
    assert findings(sql) == [
        "Column 'zz.a' could not be resolved in main clause. Please qualify this column.",
        "Column 'yy.a' could not be resolved in main clause. Please qualify this column.",
    ]


SCHEMA = {
    "shop_____orders": {"id": "int", "customer_id": "int", "amount": "numeric"},
    "shop_____customers": {"id": "int", "name": "text"},
}


def test_qualify_once_when_everything_resolves():
    tree = sqlglot.parse_one(
        "select amount, name from shop_____orders as o "
        "join shop_____customers as c on o.customer_id = c.id"
    )
    result, found = qualify_sql_item(tree, SCHEMA, DBTDialect.DUCKDB)
    assert found == []
    assert result.sql() == (
        "SELECT o.amount AS amount, c.name AS name FROM shop_____orders AS o "
        "JOIN shop_____customers AS c ON o.customer_id = c.id"
    )


def test_second_pass_without_the_schema_resolves_a_stale_catalog():
    # refunded is newer than the catalog: against the schema it belongs to no table.
    tree = sqlglot.parse_one(
        "select amount, refunded, x.k from shop_____orders join (select 1 as k) as x on true"
    )
    result, found = qualify_sql_item(tree, SCHEMA, DBTDialect.DUCKDB)
    assert found == []
    assert "shop_____orders.refunded AS refunded" in result.sql()


def test_findings_of_the_second_pass_are_reported():
    tree = sqlglot.parse_one(
        "select amount, nickname from shop_____orders as o "
        "join shop_____customers as c on o.customer_id = c.id"
    )
    result, found = qualify_sql_item(tree, SCHEMA, DBTDialect.DUCKDB)
    assert [str(f) for f in found] == [
        "Column 'nickname' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'nickname' in main clause. Please qualify this column.",
    ]
    assert "o.amount AS amount" in result.sql()


def test_qualify_in_the_dialect():
    # Snowflake folds unquoted names to upper case when qualifying.
    tree = sqlglot.parse_one("select amount from shop_____orders", dialect="snowflake")
    result, found = qualify_sql_item(
        tree, {"SHOP_____ORDERS": {"AMOUNT": "NUMBER"}}, DBTDialect.SNOWFLAKE
    )
    assert found == []
    assert result.sql("snowflake") == (
        "SELECT SHOP_____ORDERS.AMOUNT AS AMOUNT FROM SHOP_____ORDERS AS SHOP_____ORDERS"
    )


def test_no_rules_return_the_tree_itself():
    tree = qualified("select o.amount from shop_____orders as o")
    assert optimize_sql_item(tree, SCHEMA, DBTDialect.DUCKDB, VALIDATE_RULES) is tree
    assert optimize_sql_item(tree, SCHEMA, DBTDialect.DUCKDB, []) is tree


def test_rules_run_the_optimiser():
    tree, _ = qualify_sql_item(
        sqlglot.parse_one(
            "with unused as (select 1 as one), t as (select o.amount from shop_____orders as o) "
            "select amount from t"
        ),
        SCHEMA,
        DBTDialect.DUCKDB,
    )
    before = tree.sql()
    result = optimize_sql_item(tree, SCHEMA, DBTDialect.DUCKDB, RULES)
    assert result is not tree and tree.sql() == before
    assert result.sql() == ('SELECT "o"."amount" AS "amount" FROM "shop_____orders" AS "o"')


def test_findings_become_records():
    errors = [
        KestrovanCliError(
            "model.shop.other", KestrovanErrorType.PARSE_ERROR, "x", DBTDialect.POSTGRES
        )
    ]
    found = [OptimizeError("first"), OptimizeError("second")]
    sql = "select amount\n\n   \nfrom shop_____orders"
    result = process_qualification_errors(
        errors,
        iter(found),
        '"shop"."orders"',
        sql,
        DBTDialect.POSTGRES,
        RULES,
        {'"shop"."orders"': "model.shop.orders"},
    )
    assert result is errors
    assert [e.to_dict() for e in errors[1:]] == [
        {
            "node_id": "model.shop.orders",
            "type": "OptimizeError",
            "msg": msg,
            "dialect": DBTDialect.POSTGRES,
            "context": {"sql": "select amount\nfrom shop_____orders", "adj_rules": RULE_NAMES},
        }
        for msg in ("first", "second")
    ]
    assert errors[1].type is KestrovanErrorType.OPTIMIZE_ERROR


@pytest.mark.parametrize("stored, node_id", [(None, ""), ("", ""), ("model.a.b", "model.a.b")])
def test_record_node_id(stored, node_id):
    errors = []
    process_qualification_errors(
        errors,
        [OptimizeError("m")],
        "k",
        "select 1",
        DBTDialect.DUCKDB,
        VALIDATE_RULES,
        {"k": stored},
    )
    build_cli_error(
        errors,
        KestrovanErrorType.PARSE_ERROR,
        {"k": stored},
        "k",
        "select 1",
        DBTDialect.DUCKDB,
        ValueError("bad"),
        VALIDATE_RULES,
    )
    assert [e.node_id for e in errors] == [node_id, node_id]
    assert errors[0].context == errors[1].context == {"sql": "select 1", "adj_rules": "[]"}


def test_no_findings_no_records():
    errors = []
    assert (
        process_qualification_errors(
            errors, [], "k", "select 1", DBTDialect.DUCKDB, RULES, {"k": "model.a.b"}
        )
        == []
    )


def test_cli_error_record():
    errors = []
    assert (
        build_cli_error(
            errors,
            KestrovanErrorType.MISCELLANEOUS_ERROR,
            {"ANALYTICS.DBT.ORDERS": "model.shop.orders"},
            "ANALYTICS.DBT.ORDERS",
            "SELECT 1",
            DBTDialect.SNOWFLAKE,
            KeyError("AMOUNT"),
            RULES,
        )
        is None
    )
    (record,) = errors
    assert record.to_dict() == {
        "node_id": "model.shop.orders",
        "type": "MiscellaneousError",
        "msg": "'AMOUNT'",
        "dialect": DBTDialect.SNOWFLAKE,
        "context": {"sql": "SELECT 1", "adj_rules": RULE_NAMES},
    }


def test_cli_error_with_an_empty_message():
    errors = []
    build_cli_error(
        errors,
        KestrovanErrorType.OPTIMIZE_ERROR,
        {"k": "model.a.b"},
        "k",
        "select 1",
        DBTDialect.DUCKDB,
        OptimizeError(),
        VALIDATE_RULES,
    )
    assert errors[0].msg == ""


def test_a_relation_name_missing_from_the_lookup_fails():
    with pytest.raises(KeyError):
        build_cli_error(
            [],
            KestrovanErrorType.PARSE_ERROR,
            {},
            "k",
            "select 1",
            DBTDialect.DUCKDB,
            ValueError("x"),
            RULES,
        )
    with pytest.raises(KeyError):
        process_qualification_errors(
            [], [OptimizeError("x")], "k", "select 1", DBTDialect.DUCKDB, RULES, {}
        )


@pytest.mark.parametrize("name", ['x"y', "it's", "first name", "$x"])
def test_a_column_name_that_is_not_one_word_is_read_as_written(name):
    # The schema reads its column names as SQL: a quote in one would end the text there.
    schema = {"t": {name: "int", "id": "int"}}
    quoted = exp.to_identifier(name, quoted=True).sql("duckdb")
    tree, findings = qualify_sql_item(
        sqlglot.parse_one(f"select {quoted} as c, * from t", read="duckdb"),
        schema,
        DBTDialect.DUCKDB,
    )
    tree = optimize_sql_item(tree, schema, DBTDialect.DUCKDB, RULES)
    assert findings == []
    assert [item.this.name for item in tree.expressions] == [name, name, "id"]
