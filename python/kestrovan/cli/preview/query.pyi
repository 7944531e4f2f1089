from __future__ import annotations
import kestrovan.cli.lib.errors
import kestrovan.cli.project
import typing

__all__: list[str] = [
    "PreviewOutput",
    "get_preview",
    "process_preview_output",
    "query_preview",
    "query_preview_parallel",
]

class PreviewOutput:
    errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None
    preview: str | None
    def __getstate__(
        self,
    ) -> tuple[list[kestrovan.cli.lib.errors.KestrovanCliError] | None, str | None]: ...
    def __init__(
        self, errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None, preview: str | None
    ) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def to_dict(self) -> dict[str, typing.Any]: ...

def _prepare_worker(environ: dict) -> None: ...
def get_preview(
    proj: kestrovan.cli.project.DBTProject,
    node_id: str,
    compiled_sql: str | None = None,
    limit: int | None = 100,
) -> tuple[str | None, str | None]: ...
def process_preview_output(
    proj: kestrovan.cli.project.DBTProject, node_id: str, output: tuple[str | None, str | None]
) -> PreviewOutput: ...
def query_preview(
    proj: kestrovan.cli.project.DBTProject,
    node_id: str,
    compiled_sql: str | None = None,
    limit: int | None = 100,
) -> PreviewOutput: ...
def query_preview_parallel(
    proj: kestrovan.cli.project.DBTProject,
    node_ids: list[str],
    compiled_sql_list: list[str | None] | None = None,
    limit: int | None = 100,
    recompile: bool = False,
    defer: bool = False,
) -> dict[str, typing.Any]: ...
