from __future__ import annotations
from . import dialect
from . import commands
from . import errors
from . import profile_helpers
from . import templates
from . import macros
from . import utils
from . import clone

__all__: list[str] = [
    "clone",
    "commands",
    "dialect",
    "errors",
    "macros",
    "profile_helpers",
    "templates",
    "utils",
]
