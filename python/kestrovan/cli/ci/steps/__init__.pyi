from __future__ import annotations
from . import base
from . import slim_ci
from . import breaking_changes
from . import cost_optimization

__all__: list[str] = ["base", "breaking_changes", "cost_optimization", "slim_ci"]
