from __future__ import annotations
import kestrovan.cli.project
import typing

__all__: list[str] = ["bq_describe", "bq_dry_run", "bq_error_parse"]

def bq_describe(
    proj: kestrovan.cli.project.DBTProject, relation_name: str
) -> tuple[str, list[dict[str, str | None]] | None]: ...
def bq_dry_run(
    proj: kestrovan.cli.project.DBTProject, query: str | None
) -> tuple[str | None, int | None, float | None]: ...
def bq_error_parse(error: Exception) -> str: ...
