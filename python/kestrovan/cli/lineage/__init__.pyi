from __future__ import annotations
from . import parse
from . import lineage
from . import custom_qualify

__all__: list[str] = ["custom_qualify", "lineage", "parse"]
