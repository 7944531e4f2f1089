from __future__ import annotations

__all__: list[str] = ["MAXIMUM_BYTES_BILLED", "SCHEMA_HELPER"]
MAXIMUM_BYTES_BILLED: dict
SCHEMA_HELPER: dict
