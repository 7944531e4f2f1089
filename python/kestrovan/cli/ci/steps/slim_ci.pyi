from __future__ import annotations
import collections.abc
import kestrovan.cli.ci.steps.base
import kestrovan.cli.transition
import typing

__all__: list[str] = ["SlimCICheck"]

class SlimCICheck(kestrovan.cli.ci.steps.base.BaseCIStep):
    run_inputs: typing.ClassVar[tuple] = ("transition", "ci_schema", "retry", "create_comment")
    def __init__(self) -> None: ...
    def run(
        self,
        transition: kestrovan.cli.transition.DBTTransition,
        ci_schema: str,
        retry: bool,
        create_comment: collections.abc.Callable[[str], None],
    ) -> None: ...
