from __future__ import annotations
import kestrovan.cli.dbt.dialect

__all__: list[str] = ["is_dbt_installed", "setup_dbt"]

def is_dbt_installed(
    dialect: kestrovan.cli.dbt.dialect.DBTDialect, version: kestrovan.cli.dbt.dialect.DBTVersion
) -> bool: ...
def setup_dbt(
    dialect: kestrovan.cli.dbt.dialect.DBTDialect, version: kestrovan.cli.dbt.dialect.DBTVersion
) -> tuple[str, str]: ...
