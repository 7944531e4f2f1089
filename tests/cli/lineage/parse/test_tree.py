"""Helpers on the SQL library's trees: identifiers unquoted, comments removed, a transform applied
in place, and the part of the schema that a tree reads."""

import sqlglot
from sqlglot import exp

from kestrovan.cli.lineage.parse import (
    adj_sqlglot_transform,
    filter_schema,
    remove_comments,
    unquote_identifier,
    unquote_table_identifier,
)


def identifiers(tree):
    return list(tree.find_all(exp.Identifier))


def has_comments(tree):
    return any(node.comments for node in tree.find_all(exp.Expression))


def test_unquote_identifier():
    tree = sqlglot.parse_one('select "Amount" /* money */ from "Shop"."Orders"', dialect="postgres")
    quoted = next(i for i in identifiers(tree) if i.name == "Amount")
    quoted.comments = ["money"]
    plain = unquote_identifier(quoted)
    assert plain is not quoted
    assert (plain.this, plain.quoted, plain.comments) == ("Amount", False, None)
    # Anything else comes back as it was.
    assert unquote_identifier(tree) is tree
    assert unquote_identifier(tree.expressions[0]) is tree.expressions[0]


def test_unquote_table_identifier_touches_only_table_parts():
    tree = sqlglot.parse_one(
        'select "o"."Amount" as "Total" from "Shop"."Orders" as "o"', dialect="postgres"
    )
    adj_sqlglot_transform(tree, unquote_table_identifier)
    assert tree.sql("postgres") == 'SELECT "o"."Amount" AS "Total" FROM Shop.Orders AS "o"'
    column_part = next(i for i in identifiers(tree) if i.name == "Amount")
    assert unquote_table_identifier(column_part) is column_part
    table = tree.find(exp.Table)
    assert unquote_table_identifier(table) is table


def test_remove_comments_and_transform_in_place():
    tree = sqlglot.parse_one("/* head */ select a /* a */, b -- b\nfrom t /* t */")
    root = tree
    assert remove_comments(tree) is tree and tree.comments is None
    assert adj_sqlglot_transform(tree, remove_comments) is None
    assert tree is root
    assert not has_comments(tree)
    assert tree.sql() == "SELECT a, b FROM t"


def test_transform_of_no_tree_does_nothing():
    assert adj_sqlglot_transform(None, remove_comments) is None


def test_filter_schema():
    schema = {
        "shop_____stg_orders": {"id": "int"},
        "shop_____customers": {"id": "int", "name": "text"},
        "shop_____unused": {"x": "int"},
        "orders": {"id": "int"},
    }
    tree = sqlglot.parse_one(
        "with orders as (select id from shop_____stg_orders) "
        "select * from orders join shop_____customers as c on true "
        "join shop_____customers on true join shop_____missing on true"
    )
    kept = filter_schema(tree, schema)
    # Schema order, the schema's own column mappings, never a name without the separator.
    assert list(kept) == ["shop_____stg_orders", "shop_____customers"]
    assert kept["shop_____customers"] is schema["shop_____customers"]
    assert kept is not schema and len(schema) == 4
    assert filter_schema(sqlglot.parse_one("select 1"), schema) == {}
