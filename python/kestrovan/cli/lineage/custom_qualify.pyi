from __future__ import annotations
import sqlglot
import sqlglot.dialects.dialect
import sqlglot.expressions
import sqlglot.optimizer.qualify_columns
from sqlglot.optimizer.qualify_columns import quote_identifiers as quote_identifiers_func
from sqlglot.optimizer.qualify_columns import (
    validate_qualify_columns as validate_qualify_columns_func,
)
import sqlglot.optimizer.scope
import typing

__all__: list[str] = [
    "qualify",
    "qualify_columns_func_custom",
    "quote_identifiers_func",
    "validate_qualify_columns_func",
]

def _expand_using(
    scope: sqlglot.optimizer.scope.Scope, resolver: sqlglot.optimizer.qualify_columns.Resolver
) -> dict[str, dict[str, None]]: ...
def qualify(
    expression: sqlglot.expressions.Expression,
    dialect: sqlglot.dialects.dialect.DialectType = None,
    db: str | None = None,
    catalog: str | None = None,
    schema: dict[str, typing.Any] | sqlglot.Schema | None = None,
    expand_alias_refs: bool = True,
    infer_schema: bool | None = None,
    isolate_tables: bool = False,
    qualify_columns: bool = True,
    validate_qualify_columns: bool = True,
    quote_identifiers: bool = True,
    identify: bool = True,
) -> sqlglot.expressions.Expression: ...
def qualify_columns_func_custom(
    expression: sqlglot.expressions.Expression,
    schema: dict[str, typing.Any] | sqlglot.Schema | None,
    expand_alias_refs: bool = True,
    infer_schema: bool | None = None,
) -> sqlglot.expressions.Expression: ...
