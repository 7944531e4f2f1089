from __future__ import annotations
import kestrovan.cli.lib.errors
import kestrovan.cli.project
import typing

__all__: list[str] = [
    "ValidationOutput",
    "get_validation",
    "get_validation_dialect",
    "get_validation_parallel",
    "process_validation_dialect",
    "validate_dialect",
]

class ValidationOutput:
    bytes_processed: int | None
    cost: float | None
    errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None
    def __getstate__(
        self,
    ) -> tuple[
        list[kestrovan.cli.lib.errors.KestrovanCliError] | None, int | None, float | None
    ]: ...
    def __init__(
        self,
        errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None,
        bytes_processed: int | None,
        cost: float | None,
    ) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def to_dict(self) -> dict[str, typing.Any]: ...

def get_validation(
    proj: kestrovan.cli.project.DBTProject, node_id: str, compiled_sql: str | None = None
) -> ValidationOutput: ...
def get_validation_dialect(
    proj: kestrovan.cli.project.DBTProject, node_id: str, compiled_sql: str | None = None
) -> ValidationOutput: ...
def get_validation_parallel(
    proj: kestrovan.cli.project.DBTProject,
    node_ids: list[str],
    compiled_sql_list: list[str | None] | None = None,
    recompile: bool = False,
    only_check_database: bool = True,
    defer: bool = False,
) -> dict[str, typing.Any]: ...
def process_validation_dialect(
    proj: kestrovan.cli.project.DBTProject,
    node_id: str,
    output: tuple[str | tuple[str | None, int | None, float | None], str | None, str | None],
) -> ValidationOutput: ...
def validate_dialect(
    proj: kestrovan.cli.project.DBTProject, node_id: str, compiled_sql: str | None = None
) -> tuple[str | tuple[str | None, int | None, float | None], str | None, str | None]: ...
