from __future__ import annotations
import kestrovan.cli.dbt.dialect
import kestrovan.cli.project
import typing

__all__: list[str] = ["DBTTransition"]

class DBTTransition:
    after: kestrovan.cli.project.DBTProject
    before: kestrovan.cli.project.DBTProject
    defer: bool
    @classmethod
    def create_for_ci(
        cls: type[DBTTransition],
        project_dir: str,
        target_dir: str,
        artifacts_dir_main: str,
        dialect: kestrovan.cli.dbt.dialect.DBTDialect,
        version: kestrovan.cli.dbt.dialect.DBTVersion,
        deps: bool = True,
        defer: bool = True,
        artifacts_dir_last_run: str | None = None,
    ) -> DBTTransition: ...
    def __getstate__(self) -> tuple[typing.Any]: ...
    def __init__(
        self,
        before_project: kestrovan.cli.project.DBTProject,
        after_project: kestrovan.cli.project.DBTProject,
        defer: bool = True,
        deps: bool = False,
        prior_run_results_dir: str | None = None,
    ) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
