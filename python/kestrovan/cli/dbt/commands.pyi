from __future__ import annotations

__all__: list[str] = ["DEFER_ELIGIBLE", "NOT_TARGET_ELIGIBLE"]
DEFER_ELIGIBLE: list[str] = ["run", "test", "build", "compile", "snapshot"]
NOT_TARGET_ELIGIBLE: list[str] = ["debug", "deps", "init"]
