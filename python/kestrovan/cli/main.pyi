from __future__ import annotations
import collections.abc
import kestrovan.cli.dbt.dialect
import typer.main
import typer.models
import typing

__all__: list[str] = [
    "Command",
    "Terminated",
    "app",
    "ci",
    "compile",
    "dbt",
    "describe",
    "docs_generate",
    "get",
    "install_dbt",
    "lineage",
    "main",
    "parse",
    "preview",
    "print_result",
    "refresh",
    "run_program",
    "slim_ci",
    "validate",
    "version_callback",
    "write_yaml",
]

class Command:
    body: collections.abc.Callable[..., None]
    def __call__(self, **kwargs: typing.Any) -> None: ...

class Terminated(BaseException):
    """
    The process received SIGTERM: it stops after its clean-up.
    """

class _StartingWorkers:
    def __enter__(self) -> None: ...
    def __exit__(self, arg0: typing.Any, arg1: typing.Any, arg2: typing.Any) -> bool: ...
    def __init__(self) -> None: ...

class _ProgramLoader:
    def __init__(self) -> None: ...
    def get_code(self, fullname: typing.Any) -> typing.Any: ...
    def is_package(self, fullname: typing.Any) -> bool: ...

def ci(*, org_id: str, github_token: str, token: str) -> None: ...
def compile(
    *,
    node_id: list[str],
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
    predecessor_depth: int = 0,
    successor_depth: int = 0,
    deferral_target_dir: str | None = None,
) -> None: ...
def dbt(
    *,
    ctx: typer.models.Context,
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
    force_terminal: bool = True,
) -> None: ...
def describe(
    *,
    node_id: list[str],
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
    update: bool = True,
    deferral_target_dir: str | None = None,
) -> None: ...
def docs_generate(
    *,
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
) -> None: ...
def get(
    *,
    ctx: typer.models.Context,
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
) -> None: ...
def install_dbt(
    *, dialect: kestrovan.cli.dbt.dialect.DBTDialect, version: kestrovan.cli.dbt.dialect.DBTVersion
) -> None: ...
def lineage(
    *,
    node_id: list[str],
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
    predecessor_depth: int = 1,
    successor_depth: int = 1,
    filter: list[str] = ...,
    table_only: bool = False,
) -> None: ...
def main(*, version: bool | None = None) -> None: ...
def parse(
    *,
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
) -> None: ...
def preview(
    *,
    node_id: list[str],
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
    recompile: bool = True,
    limit: int = 100,
    deferral_target_dir: str | None = None,
) -> None: ...
def print_result(result: dict[str, typing.Any]) -> None: ...
def refresh(*, org_id: str, github_token: str, token: str) -> None: ...
def run_program(prog_name: str = "kestrovan") -> None: ...
def slim_ci(
    *,
    project_dir: str,
    target_dir: str,
    artifacts_dir_main: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
    pr_id: str,
    retry: bool = False,
    artifacts_dir_last_run: str | None = None,
) -> None: ...
def validate(
    *,
    node_id: list[str],
    project_dir: str,
    target_dir: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    version: kestrovan.cli.dbt.dialect.DBTVersion,
    only_check_database: bool = True,
    recompile: bool = True,
    deferral_target_dir: str | None = None,
) -> None: ...
def version_callback(*, value: bool) -> None: ...
def write_yaml(
    *, yaml_file_path: str, data: str | None = None, file: str | None = None
) -> None: ...

__version__: str = "0.4.10"
app: typer.main.Typer
