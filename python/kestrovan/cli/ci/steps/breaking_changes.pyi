from __future__ import annotations
import kestrovan.cli.ci.steps.base
import typing

__all__: list[str] = ["BreakingChangesCheck"]

class BreakingChangesCheck(kestrovan.cli.ci.steps.base.BaseCIStep):
    def __init__(self) -> None: ...
    def run(self) -> None: ...
