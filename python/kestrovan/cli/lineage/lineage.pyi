from __future__ import annotations
import typing

__all__: list[str] = [
    "add_sel_edge",
    "find_characters_between_equal_and_parenthesis",
    "get_lineage",
    "lineage_select",
    "union_helper",
]

def _analyse_model(shared: tuple, k: typing.Any, sql: typing.Any) -> tuple: ...
def _column_text(column: typing.Any, dialect: str = "") -> str: ...
def _select_item_kind(item: typing.Any) -> str: ...
def add_sel_edge(
    g: typing.Any, tbl_name: typing.Any, sel: typing.Any, to_: typing.Any, ntype: typing.Any
) -> None: ...
def find_characters_between_equal_and_parenthesis(text: str) -> list: ...
def get_lineage(
    proj: typing.Any,
    node_ids: typing.Any = None,
    predecessor_depth: typing.Any = 0,
    successor_depth: typing.Any = 1,
    lineage_filters: typing.Any = [],
    recompile_if_necessary: bool = True,
) -> tuple: ...
def lineage_select(expression: typing.Any, sel: typing.Any) -> typing.Any: ...
def union_helper(ast: typing.Any, name_override: typing.Any = None) -> list: ...
