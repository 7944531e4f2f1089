from __future__ import annotations
import enum
import typing

__all__: list[str] = [
    "KestrovanCliError",
    "KestrovanErrorType",
    "build_sqlglot_context",
    "format_jinja_sql",
]

class KestrovanErrorType(enum.StrEnum):
    CYCLE_ERROR = "CycleError"
    DATABASE_ERROR = "DatabaseError"
    FILE_NOT_FOUND = "FileNotFoundError"
    MISCELLANEOUS_ERROR = "MiscellaneousError"
    NO_CONTENTS_ERROR = "NoContentsError"
    OPTIMIZE_ERROR = "OptimizeError"
    PARSE_ERROR = "ParseError"

class KestrovanCliError:
    context: typing.Any
    dialect: typing.Any
    msg: typing.Any
    node_id: typing.Any
    type: typing.Any
    def __getstate__(self) -> tuple[typing.Any, typing.Any, typing.Any, typing.Any, typing.Any]: ...
    def __init__(
        self,
        node_id: typing.Any,
        type: typing.Any,
        msg: typing.Any,
        dialect: typing.Any,
        context: typing.Any = None,
    ) -> None: ...
    def __repr__(self) -> str: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def attach_context(
        self, sql: typing.Any, func_rules: typing.Any, format_sql: bool = False
    ) -> None: ...
    def to_dict(self) -> dict: ...

def build_sqlglot_context(
    sql: typing.Any, func_rules: typing.Any, format_sql: bool = False
) -> dict: ...
def format_jinja_sql(sql: typing.Any) -> typing.Any: ...
