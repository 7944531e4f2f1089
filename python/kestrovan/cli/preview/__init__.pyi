from __future__ import annotations
from . import _bq_helper
from . import query
from . import describe
from . import validate
from . import download

__all__: list[str] = ["describe", "download", "query", "validate"]
