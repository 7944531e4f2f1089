from __future__ import annotations
from kestrovan import cli
from kestrovan import cloud

__all__: list[str] = ["cli", "cloud"]
__version__: str = "0.4.10"
