from __future__ import annotations
import kestrovan.cli.project

__all__: list[str] = ["run_dbt_health_check"]

def run_dbt_health_check(dbt_project: kestrovan.cli.project.DBTProject) -> None: ...
