from __future__ import annotations
import typing

__all__: list[str] = ["get_values_after", "has_multiple_elements"]

def get_values_after(lst: typing.Any, text: typing.Any) -> list: ...
def has_multiple_elements(iterator: typing.Any) -> bool: ...
