from __future__ import annotations
import typing

__all__: list[str] = ["run_dbt_health_check"]

def run_dbt_health_check(dbt_project: typing.Any) -> None: ...
