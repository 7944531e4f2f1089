from __future__ import annotations
import kestrovan.cli.project
import typing

__all__: list[str] = ["create_clone", "generate_cloned_run_sql_files", "get_run_costs"]

def create_clone(
    proj: kestrovan.cli.project.DBTProject,
    prod_db: str,
    prod_schema: str,
    clone_schema: str,
    node_ids: list[str] | None = None,
    successor_depth: int = 0,
    predecessor_depth: int = 0,
    dry_run: bool = False,
) -> tuple[str, str, bool]: ...
def generate_cloned_run_sql_files(
    proj: kestrovan.cli.project.DBTProject, clone_schema: str, node_ids: list[str] | None = None
) -> tuple[str, str, bool]: ...
def get_run_costs(
    proj: kestrovan.cli.project.DBTProject,
    node_ids: list[str] | None = None,
    successor_depth: int = 0,
    predecessor_depth: int = 0,
    clone_schema: str | None = None,
) -> list[dict[str, typing.Any]]: ...
