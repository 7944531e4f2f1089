from __future__ import annotations
import kestrovan.cli.ci.steps.base
import typing

__all__: list[str] = ["SlimCICheck"]

class SlimCICheck(kestrovan.cli.ci.steps.base.BaseCIStep):
    run_inputs: typing.ClassVar[tuple] = ("transition", "ci_schema", "retry", "create_comment")
    def __init__(self) -> None: ...
    def run(
        self,
        transition: typing.Any,
        ci_schema: typing.Any,
        retry: typing.Any,
        create_comment: typing.Any,
    ) -> None: ...
