from __future__ import annotations
import enum

__all__: list[str] = ["DBTDialect", "DBTVersion"]

class DBTDialect(enum.StrEnum):
    BIGQUERY = "bigquery"
    DATABRICKS = "databricks"
    DUCKDB = "duckdb"
    POSTGRES = "postgres"
    REDSHIFT = "redshift"
    SNOWFLAKE = "snowflake"

class DBTVersion(enum.StrEnum):
    v1_3 = "1.3"
    v1_4 = "1.4"
    v1_5 = "1.5"
    v1_6 = "1.6"
    v1_7 = "1.7"
    v1_8 = "1.8"
