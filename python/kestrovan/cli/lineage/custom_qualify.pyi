from __future__ import annotations
import typing

__all__: list[str] = ["qualify", "qualify_columns_func_custom"]

def __getattr__(arg0: str) -> typing.Any: ...
def _expand_using(scope: typing.Any, resolver: typing.Any) -> dict: ...
def qualify(
    expression: typing.Any,
    dialect: typing.Any = None,
    db: typing.Any = None,
    catalog: typing.Any = None,
    schema: typing.Any = None,
    expand_alias_refs: typing.Any = True,
    infer_schema: typing.Any = None,
    isolate_tables: typing.Any = False,
    qualify_columns: typing.Any = True,
    validate_qualify_columns: typing.Any = True,
    quote_identifiers: typing.Any = True,
    identify: typing.Any = True,
) -> typing.Any: ...
def qualify_columns_func_custom(
    expression: typing.Any,
    schema: typing.Any,
    expand_alias_refs: typing.Any = True,
    infer_schema: typing.Any = None,
) -> typing.Any: ...
