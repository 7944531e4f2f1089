from __future__ import annotations
import typing

__all__: list[str] = ["is_dbt_installed", "setup_dbt"]

def is_dbt_installed(dialect: typing.Any, version: typing.Any) -> bool: ...
def setup_dbt(dialect: typing.Any, version: typing.Any) -> tuple[str, str]: ...
