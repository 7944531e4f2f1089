from __future__ import annotations
from . import slim_ci
from . import dbt_health

__all__: list[str] = ["dbt_health", "slim_ci"]
