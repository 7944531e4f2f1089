from __future__ import annotations
import collections.abc
import typing

__all__: list[str] = ["get_values_after", "has_multiple_elements"]

def get_values_after(lst: list[typing.Any], text: str) -> list[typing.Any]: ...
def has_multiple_elements(iterator: collections.abc.Iterator[typing.Any]) -> bool: ...
