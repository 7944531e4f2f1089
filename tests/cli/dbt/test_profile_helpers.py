"""The patch tables for temporary profile changes: exact content, and lookup by a dialect member
or by its text."""

import pytest

from kestrovan.cli.dbt import profile_helpers
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.dbt.profile_helpers import MAXIMUM_BYTES_BILLED, SCHEMA_HELPER

SCHEMA_ENTRY = {"schema": {"value": "", "add_if_missing": False}}


def test_schema_helper_is_exactly_the_schema_key_per_dialect():
    keys = list(SCHEMA_HELPER)
    assert keys == [
        "snowflake",
        "databricks",
        "redshift",
        "postgres",
        "duckdb",
        DBTDialect.BIGQUERY,
    ]
    # Keyed by the dialect texts, then by the BigQuery member itself.
    assert [type(key) for key in keys[:-1]] == [str] * 5
    assert keys[-1] is DBTDialect.BIGQUERY

    assert {key: value for key, value in SCHEMA_HELPER.items()} == {
        "snowflake": SCHEMA_ENTRY,
        "databricks": SCHEMA_ENTRY,
        "redshift": SCHEMA_ENTRY,
        "postgres": SCHEMA_ENTRY,
        "duckdb": SCHEMA_ENTRY,
        DBTDialect.BIGQUERY: {
            "dataset": {"value": "", "alternative_keys": ["schema"], "add_if_missing": False}
        },
    }
    for entries in SCHEMA_HELPER.values():
        assert [list(entry) for entry in entries.values()] in (
            [["value", "add_if_missing"]],
            [["value", "alternative_keys", "add_if_missing"]],
        )
    # Each dialect has its own entries: changing one leaves the others as they are.
    sets = list(SCHEMA_HELPER.values())
    assert len({id(entries) for entries in sets}) == len(sets)
    assert len({id(entries["schema"]) for entries in sets[:-1]}) == len(sets) - 1


def test_maximum_bytes_billed_is_exactly_one_bigquery_entry():
    assert list(MAXIMUM_BYTES_BILLED) == [DBTDialect.BIGQUERY]
    assert list(MAXIMUM_BYTES_BILLED)[0] is DBTDialect.BIGQUERY
    entry = MAXIMUM_BYTES_BILLED[DBTDialect.BIGQUERY]["maximum_bytes_billed"]
    assert MAXIMUM_BYTES_BILLED[DBTDialect.BIGQUERY] == {"maximum_bytes_billed": entry}
    assert entry == {"value": 1, "alternative_keys": [], "add_if_missing": True}
    assert list(entry) == ["value", "alternative_keys", "add_if_missing"]
    # The number one, not a flag that happens to equal it.
    assert type(entry["value"]) is int


@pytest.mark.parametrize("table", ["SCHEMA_HELPER", "MAXIMUM_BYTES_BILLED"])
@pytest.mark.parametrize("dialect", list(DBTDialect), ids=lambda member: member.value)
def test_a_member_and_its_text_find_the_same_entry(table, dialect):
    patches = getattr(profile_helpers, table)
    assert patches.get(dialect) is patches.get(dialect.value)
    assert (dialect in patches) == (dialect.value in patches)
