from __future__ import annotations
import collections.abc
import enum
import kestrovan.cli.dbt.dialect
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
    context: dict[str, str] | None
    dialect: kestrovan.cli.dbt.dialect.DBTDialect
    msg: str | None
    node_id: str
    type: KestrovanErrorType
    def __getstate__(
        self,
    ) -> tuple[
        str,
        KestrovanErrorType,
        str | None,
        kestrovan.cli.dbt.dialect.DBTDialect,
        dict[str, str] | None,
    ]: ...
    def __init__(
        self,
        node_id: str,
        type: KestrovanErrorType,
        msg: str | None,
        dialect: kestrovan.cli.dbt.dialect.DBTDialect,
        context: dict[str, str] | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def attach_context(
        self,
        sql: str | None,
        func_rules: collections.abc.Iterable[collections.abc.Callable[..., typing.Any]],
        format_sql: bool = False,
    ) -> None: ...
    def to_dict(self) -> dict[str, typing.Any]: ...

def build_sqlglot_context(
    sql: str | None,
    func_rules: collections.abc.Iterable[collections.abc.Callable[..., typing.Any]],
    format_sql: bool = False,
) -> dict[str, str]: ...
def format_jinja_sql(sql: str) -> str: ...
