from __future__ import annotations
from . import strings
from . import numbers
from . import dataframes
from . import files_and_directories
from . import functions
from . import graphs
from . import dictionaries
from . import iterators
from . import venvs
from . import packages

__all__: list[str] = [
    "dataframes",
    "dictionaries",
    "files_and_directories",
    "functions",
    "graphs",
    "iterators",
    "numbers",
    "packages",
    "strings",
    "venvs",
]
