"""The dialect and dbt-version vocabularies: members are their texts."""

import json
import pickle

import pytest
import sqlglot

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion

DIALECTS = [
    ("BIGQUERY", "bigquery"),
    ("SNOWFLAKE", "snowflake"),
    ("DATABRICKS", "databricks"),
    ("REDSHIFT", "redshift"),
    ("POSTGRES", "postgres"),
    ("DUCKDB", "duckdb"),
]
VERSIONS = [
    ("v1_3", "1.3"),
    ("v1_4", "1.4"),
    ("v1_5", "1.5"),
    ("v1_6", "1.6"),
    ("v1_7", "1.7"),
    ("v1_8", "1.8"),
]


@pytest.mark.parametrize(
    "enum, expected", [(DBTDialect, DIALECTS), (DBTVersion, VERSIONS)], ids=["dialect", "version"]
)
def test_members_in_declaration_order_without_aliases(enum, expected):
    assert [(member.name, member.value) for member in enum] == expected
    assert len(enum.__members__) == len(expected)
    assert enum.__module__ == "kestrovan.cli.dbt.dialect"


@pytest.mark.parametrize(
    "enum, text, name",
    [(DBTDialect, text, name) for name, text in DIALECTS]
    + [(DBTVersion, text, name) for name, text in VERSIONS],
)
def test_text_converts_to_its_member(enum, text, name):
    assert enum(text) is getattr(enum, name)


@pytest.mark.parametrize(
    "enum, text",
    [
        (DBTDialect, "Duckdb"),
        (DBTDialect, "DUCKDB"),
        (DBTDialect, " duckdb"),
        (DBTDialect, "duckdb "),
        (DBTDialect, ""),
        (DBTDialect, "sqlite"),
        (DBTVersion, "1.8.0"),
        (DBTVersion, "1.10"),
        (DBTVersion, "1.2"),
        (DBTVersion, "1.9"),
        (DBTVersion, "1.3.0"),
        (DBTVersion, "v1_8"),
        (DBTVersion, 1.8),
    ],
)
def test_text_outside_the_values_is_refused(enum, text):
    with pytest.raises(ValueError):
        enum(text)


def test_member_equals_and_hashes_like_its_text():
    assert DBTDialect.BIGQUERY == "bigquery"
    assert hash(DBTDialect.BIGQUERY) == hash("bigquery")
    assert {"bigquery": 1}[DBTDialect.BIGQUERY] == 1
    assert {DBTDialect.BIGQUERY: 1}["bigquery"] == 1
    assert "snowflake" in [DBTDialect.SNOWFLAKE]
    assert DBTDialect.SNOWFLAKE in ["snowflake"]
    assert DBTDialect.DUCKDB not in ["bigquery", "databricks"]
    assert DBTVersion.v1_8 == "1.8"
    assert DBTVersion.v1_8 != "1.8.0"


def test_member_offers_the_text_operations_of_its_value():
    assert DBTDialect.SNOWFLAKE.value == "snowflake"
    assert DBTVersion.v1_5.split(".") == ["1", "5"]
    # Package names and requirements are assembled from members by plain text operations.
    assert "dbt-" + DBTDialect.SNOWFLAKE == "dbt-snowflake"
    assert f"dbt-{DBTDialect.SNOWFLAKE}~={DBTVersion.v1_7}.0" == "dbt-snowflake~=1.7.0"
    assert str(DBTDialect.POSTGRES) == "postgres"


@pytest.mark.parametrize("text", [text for _, text in VERSIONS])
def test_every_version_text_is_one_digit_dot_one_digit(text):
    major, minor = DBTVersion(text).split(".")
    assert len(major) == len(minor) == 1 and major.isdigit() and minor.isdigit()


def test_member_in_json_is_its_text():
    assert json.dumps(DBTDialect.POSTGRES) == '"postgres"'
    assert json.dumps({"dialect": DBTDialect.POSTGRES, "version": DBTVersion.v1_6}) == (
        '{"dialect": "postgres", "version": "1.6"}'
    )


@pytest.mark.parametrize("member", list(DBTDialect), ids=lambda m: m.value)
def test_dialect_text_names_a_sql_parser_dialect(member):
    assert sqlglot.transpile("select a from t", read=member, write=member) == ["SELECT a FROM t"]


@pytest.mark.parametrize("member", [*DBTDialect, *DBTVersion], ids=str)
def test_members_pickle_by_reference(member):
    assert pickle.loads(pickle.dumps(member)) is member
