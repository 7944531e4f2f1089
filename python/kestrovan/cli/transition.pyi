from __future__ import annotations
import typing

__all__: list[str] = ["DBTTransition"]

class DBTTransition:
    @classmethod
    def create_for_ci(
        cls: typing.Any,
        project_dir: typing.Any,
        target_dir: typing.Any,
        artifacts_dir_main: typing.Any,
        dialect: typing.Any,
        version: typing.Any,
        deps: bool = True,
        defer: bool = True,
        artifacts_dir_last_run: typing.Any = None,
    ) -> typing.Any: ...
    def __getstate__(self) -> tuple[typing.Any]: ...
    def __init__(
        self,
        before_project: typing.Any,
        after_project: typing.Any,
        defer: bool = True,
        deps: bool = False,
        prior_run_results_dir: typing.Any = None,
    ) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
