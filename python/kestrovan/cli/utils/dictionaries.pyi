from __future__ import annotations
import typing

__all__: list[str] = ["merge_dicts"]

def merge_dicts(*args) -> typing.Any: ...
