from __future__ import annotations
import typing

__all__: list[str] = ["adjusted_round"]

def adjusted_round(x: float, sig: typing.SupportsInt | typing.SupportsIndex = 2) -> float: ...
