from __future__ import annotations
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
    bytes_processed: typing.Any
    cost: typing.Any
    errors: typing.Any
    def __getstate__(self) -> tuple[typing.Any, typing.Any, typing.Any]: ...
    def __init__(
        self, errors: typing.Any, bytes_processed: typing.Any, cost: typing.Any
    ) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def to_dict(self) -> dict: ...

def get_validation(
    proj: typing.Any, node_id: typing.Any, compiled_sql: typing.Any = None
) -> ValidationOutput: ...
def get_validation_dialect(
    proj: typing.Any, node_id: typing.Any, compiled_sql: typing.Any = None
) -> ValidationOutput: ...
def get_validation_parallel(
    proj: typing.Any,
    node_ids: typing.Any,
    compiled_sql_list: typing.Any = None,
    recompile: typing.Any = False,
    only_check_database: typing.Any = True,
    defer: typing.Any = False,
) -> dict: ...
def process_validation_dialect(
    proj: typing.Any, node_id: typing.Any, output: tuple
) -> ValidationOutput: ...
def validate_dialect(
    proj: typing.Any, node_id: typing.Any, compiled_sql: typing.Any = None
) -> tuple: ...
