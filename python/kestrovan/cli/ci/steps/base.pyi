from __future__ import annotations
import github.CheckRun
import kestrovan.cli.ci.github_models
import typing

__all__: list[str] = ["BaseCIStep"]

class BaseCIStep:
    run_inputs: typing.ClassVar[tuple] = tuple()
    check_run: github.CheckRun.CheckRun | None
    id: str
    name: str
    summary: str | None
    text: str | None
    title: str | None
    def __init__(self, id: str, name: str) -> None: ...
    def on_complete(
        self, conclusion: kestrovan.cli.ci.github_models.GithubCheckConclusion
    ) -> None: ...
    def on_fail(self) -> None: ...
    def on_start(self) -> None: ...
    def on_success(self) -> None: ...
    def register_check_run(self, check_run: github.CheckRun.CheckRun) -> None: ...
    def run(self, **kwargs: typing.Any) -> None: ...
    def update_github_check_output(
        self, title: str | None, summary: str | None, text: str | None = None
    ) -> None: ...
