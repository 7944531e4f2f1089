from __future__ import annotations
import typing

__all__: list[str] = ["create_clone", "generate_cloned_run_sql_files", "get_run_costs"]

def create_clone(
    proj: typing.Any,
    prod_db: typing.Any,
    prod_schema: typing.Any,
    clone_schema: typing.Any,
    node_ids: typing.Any = None,
    successor_depth: typing.Any = 0,
    predecessor_depth: typing.Any = 0,
    dry_run: bool = False,
) -> tuple: ...
def generate_cloned_run_sql_files(
    proj: typing.Any, clone_schema: typing.Any, node_ids: typing.Any = None
) -> typing.Any: ...
def get_run_costs(
    proj: typing.Any,
    node_ids: typing.Any = None,
    successor_depth: typing.Any = 0,
    predecessor_depth: typing.Any = 0,
    clone_schema: typing.Any = None,
) -> typing.Any: ...
