from __future__ import annotations
import kestrovan.cli.lib.errors
import kestrovan.cli.project
import networkx
import sqlglot.expressions
import typing

__all__: list[str] = [
    "add_sel_edge",
    "find_characters_between_equal_and_parenthesis",
    "get_lineage",
    "lineage_select",
    "union_helper",
]

def _analyse_model(shared: tuple, k: typing.Any, sql: typing.Any) -> tuple: ...
def _column_text(column: sqlglot.expressions.Expression, dialect: str = "") -> str: ...
def _select_item_kind(item: sqlglot.expressions.Expression) -> str: ...
def add_sel_edge(
    g: networkx.DiGraph,
    tbl_name: str,
    sel: sqlglot.expressions.Expression,
    to_: str,
    ntype: list[str],
) -> None: ...
def find_characters_between_equal_and_parenthesis(text: str) -> list[str]: ...
def get_lineage(
    proj: kestrovan.cli.project.DBTProject,
    node_ids: list[str] | None = None,
    predecessor_depth: int = 0,
    successor_depth: int = 1,
    lineage_filters: list[str] = [],
    recompile_if_necessary: bool = True,
) -> tuple[
    dict[str, typing.Any],
    dict[str, typing.Any],
    list[kestrovan.cli.lib.errors.KestrovanCliError],
    dict[str, str],
]: ...
def lineage_select(
    expression: sqlglot.expressions.Expression, sel: sqlglot.expressions.Expression
) -> sqlglot.expressions.Expression | None: ...
def union_helper(
    ast: sqlglot.expressions.Expression, name_override: str | None = None
) -> list[tuple[str, sqlglot.expressions.Expression]]: ...
