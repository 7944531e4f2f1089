from __future__ import annotations

__all__: list[str] = ["DEFER_ELIGIBLE", "NOT_TARGET_ELIGIBLE"]
DEFER_ELIGIBLE: list = ["run", "test", "build", "compile", "snapshot"]
NOT_TARGET_ELIGIBLE: list = ["debug", "deps", "init"]
