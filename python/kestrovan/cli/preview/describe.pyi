from __future__ import annotations
import kestrovan.cli.lib.errors
import kestrovan.cli.project
import typing

__all__: list[str] = [
    "DescribeOutput",
    "describe",
    "describe_parallel",
    "get_columns_dialect",
    "process_describe_output",
]

class DescribeOutput:
    column_dict: list[dict[str, str | None]] | None
    errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None
    def __getstate__(
        self,
    ) -> tuple[
        list[kestrovan.cli.lib.errors.KestrovanCliError] | None, list[dict[str, str | None]] | None
    ]: ...
    def __init__(
        self,
        errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None,
        column_dict: list[dict[str, str | None]] | None,
    ) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def to_dict(self) -> dict[str, typing.Any]: ...

def describe(proj: kestrovan.cli.project.DBTProject, node_id: str) -> DescribeOutput: ...
def describe_parallel(
    proj: kestrovan.cli.project.DBTProject,
    node_ids: list[str],
    update: bool = False,
    defer: bool = False,
) -> dict[str, typing.Any]: ...
def get_columns_dialect(
    proj: kestrovan.cli.project.DBTProject, node_id: str
) -> tuple[str, list[dict[str, str | None]] | None]: ...
def process_describe_output(
    proj: kestrovan.cli.project.DBTProject,
    node_id: str,
    output: tuple[str, list[dict[str, str | None]] | None],
) -> DescribeOutput: ...
