from __future__ import annotations
import typing

__all__: list[str] = ["delete_schema"]

def delete_schema(proj: typing.Any, schema: str, dry_run: bool = False) -> tuple: ...
