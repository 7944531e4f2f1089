from __future__ import annotations
from . import api
from . import workflows
from . import artifacts

__all__: list[str] = ["api", "artifacts", "workflows"]
