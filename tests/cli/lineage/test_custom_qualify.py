"""Custom column qualification: the library's pass with a strict rewriting of USING joins."""

import pytest
import sqlglot
from sqlglot.errors import OptimizeError
from sqlglot.optimizer import qualify_columns as library
from sqlglot.optimizer.qualify_columns import Resolver
from sqlglot.optimizer.scope import build_scope
from sqlglot.schema import ensure_schema

from kestrovan.cli.lineage import custom_qualify
from kestrovan.cli.lineage.custom_qualify import (
    _expand_using,
    qualify,
    qualify_columns_func_custom,
)

BOTH_X = {"a": {"x": "INT", "y": "INT"}, "b": {"x": "INT", "z": "INT"}, "c": {"x": "INT"}}


def expand(sql, schema):
    """_expand_using on the outer scope of sql: (column_tables, the rewritten SQL)."""
    tree = sqlglot.parse_one(sql)
    scope = build_scope(tree)
    column_tables = _expand_using(scope, Resolver(scope, ensure_schema(schema)))
    return column_tables, tree.sql()


def test_qualify_quotes_and_qualifies_by_default():
    tree = qualify(sqlglot.parse_one("SELECT col FROM tbl"), schema={"tbl": {"col": "INT"}})
    assert tree.sql() == 'SELECT "tbl"."col" AS "col" FROM "tbl" AS "tbl"'


def test_qualify_takes_its_parameters_by_position():
    tree = qualify(
        sqlglot.parse_one("SELECT col FROM tbl"),
        "duckdb",
        "db",
        None,
        {"db": {"tbl": {"col": "INT"}}},
        True,
        None,
        False,
        True,
        True,
        False,
        True,
    )
    assert tree.sql() == "SELECT tbl.col AS col FROM db.tbl AS tbl"


@pytest.mark.parametrize("off", [False, 0, None, "", []])
def test_qualify_flags_are_tested_for_truth(off):
    tree = qualify(
        sqlglot.parse_one("SELECT col FROM tbl"),
        schema={"tbl": {"col": "INT"}},
        quote_identifiers=off,
    )
    assert tree.sql() == "SELECT tbl.col AS col FROM tbl AS tbl"
    tree = qualify(
        sqlglot.parse_one("SELECT col FROM tbl"),
        schema={"tbl": {"col": "INT"}},
        qualify_columns=off,
        validate_qualify_columns=off,
        quote_identifiers=off,
    )
    assert tree.sql() == "SELECT col FROM tbl AS tbl"


def test_qualify_validates_at_the_end():
    with pytest.raises(OptimizeError, match=r"Column '\"nope\"' could not be resolved"):
        qualify(sqlglot.parse_one("SELECT nope FROM tbl"), schema={"tbl": {"col": "INT"}})
    tree = qualify(
        sqlglot.parse_one("SELECT nope FROM tbl"),
        schema={"tbl": {"col": "INT"}},
        validate_qualify_columns=False,
        quote_identifiers=False,
    )
    assert tree.sql() == "SELECT nope AS nope FROM tbl AS tbl"


def test_qualify_unknown_dialect_fails():
    with pytest.raises(ValueError):
        qualify(sqlglot.parse_one("SELECT col FROM tbl"), dialect="no_such_dialect")


def test_column_qualification_alone():
    tree = qualify_columns_func_custom(
        sqlglot.parse_one("SELECT col FROM tbl"), {"tbl": {"col": "INT"}}
    )
    assert tree.sql() == "SELECT tbl.col AS col FROM tbl"


def test_column_qualification_matches_the_library_without_using():
    sql = (
        "WITH c AS (SELECT a.x AS x, a.y FROM a) "
        "SELECT c.x, b.z, x + 1 AS w FROM c JOIN b ON c.x = b.x WHERE c.y > 0 ORDER BY w"
    )
    ours = qualify_columns_func_custom(sqlglot.parse_one(sql), BOTH_X)
    theirs = library.qualify_columns(sqlglot.parse_one(sql), BOTH_X)
    assert ours.sql() == theirs.sql()


def test_helpers_are_the_librarys():
    assert custom_qualify.quote_identifiers_func is library.quote_identifiers
    assert custom_qualify.validate_qualify_columns_func is library.validate_qualify_columns


def test_using_join_becomes_on_and_coalesce():
    tree = qualify(
        sqlglot.parse_one("SELECT x FROM a JOIN b USING (x)"),
        schema=BOTH_X,
        quote_identifiers=False,
    )
    assert tree.sql() == "SELECT COALESCE(a.x, b.x) AS x FROM a AS a JOIN b AS b ON a.x = b.x"


def test_expand_using_result():
    column_tables, sql = expand("SELECT x, y FROM a JOIN b USING (x)", BOTH_X)
    assert column_tables == {"x": {"a": None, "b": None}}
    assert sql == "SELECT COALESCE(a.x, b.x) AS x, y FROM a JOIN b ON a.x = b.x"


def test_using_column_of_the_first_table_only():
    # The join table's own columns are not consulted.
    column_tables, sql = expand(
        "SELECT x FROM a JOIN b USING (x)", {"a": {"x": "INT"}, "b": {"z": "INT"}}
    )
    assert column_tables == {"x": {"a": None, "b": None}}
    assert sql == "SELECT COALESCE(a.x, b.x) AS x FROM a JOIN b ON a.x = b.x"


@pytest.mark.parametrize(
    "schema",
    [
        pytest.param({"a": {"y": "INT"}, "b": {"x": "INT"}}, id="second-table-only"),
        pytest.param({}, id="no-schema"),
    ],
)
def test_using_column_no_earlier_source_lists_fails(schema):
    with pytest.raises(OptimizeError) as info:
        qualify(sqlglot.parse_one("SELECT x FROM a JOIN b USING (x)"), schema=schema)
    assert str(info.value) == "Cannot automatically join: x."


def test_three_tables_joined_using_the_same_column():
    column_tables, sql = expand("SELECT x FROM a JOIN b USING (x) JOIN c USING (x)", BOTH_X)
    assert list(column_tables["x"]) == ["a", "b", "c"]
    assert sql == (
        "SELECT COALESCE(a.x, b.x, c.x) AS x FROM a JOIN b ON a.x = b.x JOIN c ON a.x = c.x"
    )


def test_later_using_join_may_use_a_column_of_an_earlier_join_table():
    column_tables, sql = expand(
        "SELECT y FROM a JOIN b USING (x) JOIN c USING (z)",
        {"a": {"x": "INT"}, "b": {"x": "INT", "z": "INT"}, "c": {"z": "INT"}},
    )
    assert column_tables == {"x": {"a": None, "b": None}, "z": {"b": None, "c": None}}
    assert sql == "SELECT y FROM a JOIN b ON a.x = b.x JOIN c ON b.z = c.z"


def test_on_join_target_never_counts_for_using():
    schema = {"a": {"y": "INT"}, "b": {"x": "INT"}, "c": {"x": "INT"}}
    with pytest.raises(OptimizeError, match=r"^Cannot automatically join: x\.$"):
        qualify(
            sqlglot.parse_one("SELECT 1 FROM a JOIN c ON a.y = c.x JOIN b USING (x)"), schema=schema
        )


def test_failing_join_keeps_what_was_done_before():
    tree = sqlglot.parse_one("SELECT 1 FROM a JOIN b USING (x) JOIN c USING (y)")
    scope = build_scope(tree)
    schema = ensure_schema({"a": {"x": "INT"}, "b": {"z": "INT"}, "c": {"y": "INT"}})
    with pytest.raises(OptimizeError, match=r"^Cannot automatically join: y\.$"):
        _expand_using(scope, Resolver(scope, schema))
    assert tree.sql() == "SELECT 1 FROM a JOIN b ON a.x = b.x JOIN c USING (y)"


def test_using_with_several_columns():
    schema = {"a": {"x": "INT", "y": "INT"}, "b": {"x": "INT", "y": "INT"}}
    column_tables, sql = expand("SELECT x, y FROM a JOIN b USING (x, y)", schema)
    assert list(column_tables) == ["x", "y"]
    assert sql == (
        "SELECT COALESCE(a.x, b.x) AS x, COALESCE(a.y, b.y) AS y "
        "FROM a JOIN b ON a.x = b.x AND a.y = b.y"
    )


def test_coalesce_outside_the_select_list_has_no_alias():
    column_tables, sql = expand("SELECT 1 FROM a JOIN b USING (x) WHERE x > 0", BOTH_X)
    assert sql == "SELECT 1 FROM a JOIN b ON a.x = b.x WHERE COALESCE(a.x, b.x) > 0"
    # A qualified reference is left alone.
    column_tables, sql = expand("SELECT b.x FROM a JOIN b USING (x)", BOTH_X)
    assert sql == "SELECT b.x FROM a JOIN b ON a.x = b.x"


def test_scope_without_using_is_untouched():
    column_tables, sql = expand("SELECT x FROM a JOIN b ON a.x = b.x", BOTH_X)
    assert column_tables == {}
    assert sql == "SELECT x FROM a JOIN b ON a.x = b.x"


def test_using_in_a_subquery_scope():
    tree = qualify(
        sqlglot.parse_one("SELECT s.x FROM (SELECT x FROM a JOIN b USING (x)) AS s"),
        schema=BOTH_X,
        quote_identifiers=False,
    )
    assert tree.sql() == (
        "SELECT s.x AS x FROM (SELECT COALESCE(a.x, b.x) AS x FROM a AS a "
        "JOIN b AS b ON a.x = b.x) AS s"
    )
