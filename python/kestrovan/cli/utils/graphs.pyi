from __future__ import annotations
import typing

__all__: list[str] = [
    "add_parents",
    "filter_and_apply_label_to_descendants",
    "list_union",
    "remove_node_and_reconnect",
    "sort_graph_alphabetically",
]

def add_parents(
    dag: typing.Any, cur_outs: list, node_list: list, depth_increases: list, exclude_sources: list
) -> list: ...
def filter_and_apply_label_to_descendants(
    g_orig: typing.Any, nodes: typing.Any, label: typing.Any
) -> typing.Any: ...
def list_union(l1: typing.Any, l2: typing.Any) -> list: ...
def remove_node_and_reconnect(
    g: typing.Any, node: typing.Any, preserve_ntype: bool = False
) -> typing.Any: ...
def sort_graph_alphabetically(G: typing.Any) -> typing.Any: ...
