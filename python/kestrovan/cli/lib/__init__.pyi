from __future__ import annotations
from . import errors
from . import logger
from . import install

__all__: list[str] = ["errors", "install", "logger"]
