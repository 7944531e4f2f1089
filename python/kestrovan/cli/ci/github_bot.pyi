from __future__ import annotations
import github
import kestrovan.cli.ci.github_models
import kestrovan.cli.ci.steps.base
import typing

__all__: list[str] = ["CIConfig", "GithubCIBot", "HEADER"]

class CIConfig:
    steps: list[kestrovan.cli.ci.steps.base.BaseCIStep]
    def __init__(self, steps: list[kestrovan.cli.ci.steps.base.BaseCIStep]) -> None: ...

class GithubCIBot:
    HEADER: typing.ClassVar[str] = "# Kestrovan CI 💿\n\n"
    config: CIConfig
    def __init__(
        self,
        token: str,
        config: CIConfig,
        event: kestrovan.cli.ci.github_models.GithubEvent | None = None,
        github_api_url: str | None = None,
        client: github.Github | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...
    def create_or_update_comment(self, contents: str) -> None: ...
    def run_steps(self, **kwargs: typing.Any) -> None: ...
    @property
    def _client(self) -> typing.Any: ...
    @property
    def _event(self) -> typing.Any: ...
    @property
    def _issue(self) -> typing.Any: ...
    @property
    def _pull_request(self) -> typing.Any: ...
    @property
    def _repo(self) -> typing.Any: ...
    @property
    def _token(self) -> typing.Any: ...
    @property
    def ci_schema(self) -> str: ...
    @property
    def queued_ci_steps(self) -> list[kestrovan.cli.ci.steps.base.BaseCIStep]: ...

HEADER: str = "# Kestrovan CI 💿\n\n"
