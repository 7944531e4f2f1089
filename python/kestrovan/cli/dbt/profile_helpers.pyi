from __future__ import annotations
import typing

__all__: list[str] = ["MAXIMUM_BYTES_BILLED", "SCHEMA_HELPER"]
MAXIMUM_BYTES_BILLED: dict[str, dict[str, dict[str, typing.Any]]]
SCHEMA_HELPER: dict[str, dict[str, dict[str, typing.Any]]]
