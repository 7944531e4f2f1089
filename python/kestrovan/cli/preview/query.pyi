from __future__ import annotations
import typing

__all__: list[str] = [
    "PreviewOutput",
    "get_preview",
    "process_preview_output",
    "query_preview",
    "query_preview_parallel",
]

class PreviewOutput:
    errors: typing.Any
    preview: typing.Any
    def __getstate__(self) -> tuple[typing.Any, typing.Any]: ...
    def __init__(self, errors: typing.Any, preview: typing.Any) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def to_dict(self) -> dict: ...

def _prepare_worker(environ: dict) -> None: ...
def get_preview(
    proj: typing.Any, node_id: typing.Any, compiled_sql: typing.Any = None, limit: typing.Any = 100
) -> tuple: ...
def process_preview_output(
    proj: typing.Any, node_id: typing.Any, output: tuple
) -> PreviewOutput: ...
def query_preview(
    proj: typing.Any, node_id: typing.Any, compiled_sql: typing.Any = None, limit: typing.Any = 100
) -> PreviewOutput: ...
def query_preview_parallel(
    proj: typing.Any,
    node_ids: typing.Any,
    compiled_sql_list: typing.Any = None,
    limit: typing.Any = 100,
    recompile: typing.Any = False,
    defer: typing.Any = False,
) -> dict: ...
