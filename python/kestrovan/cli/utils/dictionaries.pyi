from __future__ import annotations
import typing

__all__: list[str] = ["merge_dicts"]

def merge_dicts(*args: dict[typing.Any, typing.Any]) -> dict[typing.Any, typing.Any]: ...
