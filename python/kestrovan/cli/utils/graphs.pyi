from __future__ import annotations
import collections.abc
import networkx
import typing

__all__: list[str] = [
    "add_parents",
    "filter_and_apply_label_to_descendants",
    "list_union",
    "remove_node_and_reconnect",
    "sort_graph_alphabetically",
]

def add_parents(
    dag: networkx.DiGraph,
    cur_outs: list[list[str]],
    node_list: list[str],
    depth_increases: list[int | None],
    exclude_sources: list[bool],
) -> list[list[str]]: ...
def filter_and_apply_label_to_descendants(
    g_orig: networkx.DiGraph, nodes: collections.abc.Sequence[str], label: str
) -> networkx.DiGraph: ...
def list_union(l1: list[typing.Any], l2: list[typing.Any]) -> list[typing.Any]: ...
def remove_node_and_reconnect(
    g: networkx.DiGraph, node: str, preserve_ntype: bool = False
) -> networkx.DiGraph: ...
def sort_graph_alphabetically(G: networkx.DiGraph) -> networkx.DiGraph: ...
