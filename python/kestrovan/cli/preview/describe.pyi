from __future__ import annotations
import typing

__all__: list[str] = [
    "DescribeOutput",
    "describe",
    "describe_parallel",
    "get_columns_dialect",
    "process_describe_output",
]

class DescribeOutput:
    column_dict: typing.Any
    errors: typing.Any
    def __getstate__(self) -> tuple[typing.Any, typing.Any]: ...
    def __init__(self, errors: typing.Any, column_dict: typing.Any) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def to_dict(self) -> dict: ...

def describe(proj: typing.Any, node_id: typing.Any) -> DescribeOutput: ...
def describe_parallel(
    proj: typing.Any, node_ids: typing.Any, update: typing.Any = False, defer: typing.Any = False
) -> dict: ...
def get_columns_dialect(proj: typing.Any, node_id: typing.Any) -> tuple: ...
def process_describe_output(
    proj: typing.Any, node_id: typing.Any, output: tuple
) -> DescribeOutput: ...
