from __future__ import annotations
from . import utils
from . import lib
from . import dbt
from . import project
from . import lineage
from . import preview
from . import transition
from . import ci
from . import modify_yaml
from . import main

__all__: list[str] = [
    "ci",
    "dbt",
    "lib",
    "lineage",
    "main",
    "modify_yaml",
    "preview",
    "project",
    "transition",
    "utils",
]
