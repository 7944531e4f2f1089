"""Neighbourhoods of nodes in dependency graphs and removal of nodes with their paths kept."""

import sys

import networkx as nx
import pytest

from kestrovan.cli.utils.graphs import add_parents, list_union, remove_node_and_reconnect
from tests.helpers import cli_env, run_program, unpacked_wheel


def digraph(*edges, **attrs):
    g = nx.DiGraph()
    g.add_edges_from(edges, **attrs)
    return g


@pytest.fixture
def project():
    """model.c depends on model.b, which depends on model.a, a source and a seed."""
    return digraph(
        ("model.c", "model.b"),
        ("model.b", "model.a"),
        ("model.b", "seed.p.countries"),
        ("model.a", "source.p.raw.orders"),
    )


def test_no_groups_gives_back_the_same_empty_list(project):
    cur_outs = []
    assert add_parents(project, cur_outs, ["model.c"], [], []) is cur_outs
    assert cur_outs == []


@pytest.mark.parametrize(
    "depth, expected",
    [
        (0, {"model.c"}),
        # Below 0 the search goes no further than at 0.
        (-1, {"model.c"}),
        (-5, {"model.c"}),
        (1, {"model.c", "model.b"}),
        (2, {"model.c", "model.b", "model.a", "seed.p.countries"}),
        (None, {"model.c", "model.b", "model.a", "seed.p.countries", "source.p.raw.orders"}),
    ],
)
def test_depth_limits_the_search(project, depth, expected):
    (group,) = add_parents(project, [[]], ["model.c"], [depth], [False])
    assert sorted(group) == sorted(expected)


def test_unlimited_depth_follows_the_whole_chain():
    (group,) = add_parents(digraph(("a", "b"), ("b", "c")), [[]], ["a"], [None], [False])
    assert sorted(group) == ["a", "b", "c"]


def test_search_expands_a_node_only_along_the_path_that_met_it_first():
    g = digraph(("S", "A"), ("S", "X"), ("A", "X"), ("X", "Y"))
    (group,) = add_parents(g, [[]], ["S"], [2], [False])
    assert sorted(group) == ["A", "S", "X"]


def test_depth_zero_adds_the_start_nodes_even_outside_the_graph(project):
    (group,) = add_parents(project, [["model.b"]], ["model.x", "model.c", "model.x"], [0], [False])
    assert sorted(group) == ["model.b", "model.c", "model.x"]


def test_start_node_outside_the_graph_fails_when_searched(project):
    first = ["kept"]
    second = []
    cur_outs = [first, second]
    with pytest.raises(nx.NetworkXError):
        add_parents(project, cur_outs, ["model.x"], [0, 1], [False, False])
    assert cur_outs[0] == ["kept", "model.x"] and cur_outs[0] is not first
    assert second == ["model.x"]


UNKNOWN_START = """
import networkx
from kestrovan.cli.utils.graphs import add_parents
try:
    add_parents(networkx.DiGraph([("model.a", "model.b")]), [[]], ["model.x"], [1], [False])
except networkx.NetworkXError as e:
    print(networkx.__version__, e)
"""


def test_start_node_outside_the_graph_is_the_same_error_on_networkx_2_8(tmp_path):
    """networkx before 3.0 searches from a node it does not hold with a bare KeyError; the error
    is the library's own on every release the supported dbt releases allow."""
    older = unpacked_wheel("networkx-2.8.8-*.whl", tmp_path)
    answers = [
        run_program([sys.executable, "-c", UNKNOWN_START], env=cli_env(env)).stdout.decode()
        for env in ({}, {"PYTHONPATH": str(older)})
    ]
    message = " The node model.x is not in the digraph.\n"
    assert answers == [nx.__version__ + message, "2.8.8" + message]


@pytest.mark.parametrize("flag, drops", [(True, True), (False, False)])
def test_exclude_sources_drops_sources_and_seeds_everywhere(project, flag, drops):
    project.add_node("seed.p.other")
    start = ["source.p.raw.orders", "model.old"]
    (group,) = add_parents(project, [start], ["model.b", "seed.p.other"], [None], [flag])
    everything = {
        "source.p.raw.orders",
        "model.old",
        "model.b",
        "seed.p.other",
        "model.a",
        "seed.p.countries",
    }
    if drops:
        everything = {n for n in everything if not n.startswith(("source.", "seed."))}
    assert sorted(group) == sorted(everything)
    assert len(group) == len(set(group))


def test_prefix_test_is_exact(project):
    ids = ["sources.x", "Source.x", "seeds.y", "model.source.z", "seed", "source."]
    (group,) = add_parents(project, [[]], ids, [0], [True])
    assert sorted(group) == sorted(ids[:-1])


def test_no_start_nodes_gives_each_group_its_filtered_start_content(project):
    cur_outs = [["model.a", "seed.s", "model.a"], ["model.a", "seed.s", "model.a"]]
    out = add_parents(
        dag=project,
        cur_outs=cur_outs,
        node_list=[],
        depth_increases=[5, 5],
        exclude_sources=[True, False],
    )
    assert out is cur_outs
    assert out[0] == ["model.a"]
    assert sorted(out[1]) == ["model.a", "seed.s"]


def test_groups_are_independent(project):
    out = add_parents(project, [[], []], ["model.c"], [1, 2], [True, False])
    assert sorted(out[0]) == ["model.b", "model.c"]
    assert sorted(out[1]) == ["model.a", "model.b", "model.c", "seed.p.countries"]


def test_an_answer_passed_back_is_extended(project):
    first = add_parents(project, [[]], ["model.a"], [1], [True])
    assert sorted(first[0]) == ["model.a"]
    second = add_parents(project.reverse(), first, ["model.a"], [1], [True])
    assert second is first
    assert sorted(second[0]) == ["model.a", "model.b"]
    third = add_parents(project, second, ["model.c"], [0], [True])
    assert sorted(third[0]) == ["model.a", "model.b", "model.c"]


def test_short_parallel_lists_fail_when_the_missing_group_is_reached(project):
    cur_outs = [[], []]
    with pytest.raises(IndexError):
        add_parents(project, cur_outs, ["model.c"], [0], [False, False])
    assert cur_outs[0] == ["model.c"]


def test_removal_links_every_predecessor_to_every_successor_without_self_loops():
    g = digraph(("a", "n"), ("b", "n"), ("n", "c"), ("n", "a"))
    assert remove_node_and_reconnect(g, "n") is g
    assert sorted(g.edges) == [("a", "c"), ("b", "a"), ("b", "c")]
    assert "n" not in g


@pytest.mark.parametrize(
    "edges",
    [[("n", "x"), ("n", "y")], [("x", "n"), ("y", "n")], []],
    ids=["no-preds", "no-succs", "alone"],
)
def test_node_on_one_side_only_is_just_removed(edges):
    g = digraph(*edges)
    g.add_node("n")
    before = {e for e in g.edges if "n" not in e}
    remove_node_and_reconnect(g, "n", preserve_ntype=False)
    assert set(g.edges) == before
    assert "n" not in g


def test_without_preserve_an_existing_edge_keeps_its_attributes_and_new_edges_have_none():
    g = digraph(("a", "n"), ("n", "c"), ("n", "d"), ntype=["transform"])
    g.add_edge("a", "c", ntype=["as_is"], weight=3)
    remove_node_and_reconnect(g, "n")
    assert g.edges["a", "c"] == {"ntype": ["as_is"], "weight": 3}
    assert g.edges["a", "d"] == {}


def test_preserve_merges_the_kinds_of_the_path_and_the_existing_edge():
    g = nx.DiGraph()
    g.add_edge("a", "c", ntype=["as_is"], label="keep")
    g.add_edge("a", "n", ntype=["transform"])
    g.add_edge("n", "c", ntype=["filter"])
    g.add_edge("n", "d", ntype=["transform", "join_key"])
    remove_node_and_reconnect(g, "n", preserve_ntype=True)
    assert sorted(g.edges["a", "c"]["ntype"]) == ["as_is", "filter", "transform"]
    assert g.edges["a", "c"]["label"] == "keep"
    assert sorted(g.edges["a", "d"]["ntype"]) == ["join_key", "transform"]
    assert "n" not in g


def test_preserve_lets_each_new_link_carry_the_whole_path():
    g = digraph(("s", "m1"), ntype=["as_is"])
    g.add_edge("m1", "m2", ntype=["transform"])
    g.add_edge("m2", "t", ntype=["filter"])
    for node in ["m1", "m2"]:
        g = remove_node_and_reconnect(g, node, True)
    assert list(g.edges) == [("s", "t")]
    assert sorted(g.edges["s", "t"]["ntype"]) == ["as_is", "filter", "transform"]


def test_preserve_with_a_missing_kind_list_fails_and_keeps_the_node():
    g = digraph(("a", "n"), ntype=["transform"])
    g.add_edge("n", "c")
    with pytest.raises(KeyError):
        remove_node_and_reconnect(g, "n", preserve_ntype=True)
    assert "n" in g


def test_removing_a_node_that_is_not_there_fails():
    g = digraph(("model.a", "model.b"))
    with pytest.raises(nx.NetworkXError):
        remove_node_and_reconnect(g, "model.x")
    assert sorted(g.edges) == [("model.a", "model.b")]


def test_undirected_graph_links_neighbours_to_each_other():
    g = nx.Graph([("a", "n"), ("n", "b"), ("n", "c")])
    remove_node_and_reconnect(g, "n")
    assert sorted(tuple(sorted(e)) for e in g.edges) == [("a", "b"), ("a", "c"), ("b", "c")]


@pytest.mark.parametrize(
    "l1, l2, expected",
    [
        (["x", "y"], ["y", "z"], ["x", "y", "z"]),
        ([], [], []),
        (["a", "a"], [], ["a"]),
        ([], ["as_is", "as_is", "filter"], ["as_is", "filter"]),
    ],
)
def test_list_union_holds_each_element_once(l1, l2, expected):
    out = list_union(l1, l2)
    assert sorted(out) == expected
    assert out is not l1 and out is not l2


def test_list_union_compares_by_value_also_for_unhashable_elements():
    out = list_union([[1], {"k": 1}], [[1], {"k": 1}, [2]])
    assert len(out) == 3
    assert [1] in out and [2] in out and {"k": 1} in out


from kestrovan.cli.utils.graphs import (  # noqa: E402
    filter_and_apply_label_to_descendants,
    sort_graph_alphabetically,
)


def _chain(label_first=None):
    g = nx.DiGraph()
    g.add_edge("a", "b", **({"lbl": label_first} if label_first else {}))
    g.add_edge("b", "c")
    g.add_edge("c", "d")
    return g


def test_label_filter_keeps_the_descendants_and_leaves_the_original():
    g = _chain()
    out = filter_and_apply_label_to_descendants(g, ["b"], "lbl")
    assert list(out.nodes) == ["b", "c", "d"]
    assert list(out.edges) == [("b", "c"), ("c", "d")]
    assert list(g.edges) == [("a", "b"), ("b", "c"), ("c", "d")]
    assert filter_and_apply_label_to_descendants(g, [], "lbl").number_of_nodes() == 0


def test_label_is_carried_down_and_onto_the_nodes():
    g = _chain("X")
    out = filter_and_apply_label_to_descendants(g, ["a"], "lbl")
    assert [out.edges[e].get("lbl") for e in out.edges] == ["X", "X", "X"]
    assert {n: out.nodes[n].get("lbl") for n in out.nodes} == {
        "a": None,
        "b": "X",
        "c": "X",
        "d": "X",
    }
    assert "lbl" not in g.edges["b", "c"] and "lbl" not in g.nodes["b"]


def test_label_of_the_later_edge_wins_on_a_shared_node():
    g = nx.DiGraph()
    g.add_edge("a", "b", lbl="X")
    g.add_edge("a", "c", lbl="Y")
    g.add_edge("b", "d")
    g.add_edge("c", "d")
    out = filter_and_apply_label_to_descendants(g, ["a"], "lbl")
    assert out.edges["b", "d"]["lbl"] == "X" and out.edges["c", "d"]["lbl"] == "Y"
    assert {n: out.nodes[n].get("lbl") for n in "bcd"} == {"b": "X", "c": "Y", "d": "Y"}


def test_reached_edge_loses_its_own_value_and_a_none_value_still_reaches_its_head():
    g = nx.DiGraph()
    g.add_edge("a", "b", lbl="X")
    g.add_edge("b", "c", lbl="Z")
    g.add_edge("c", "d")
    g.add_edge("x", "y", lbl=None)
    g.add_edge("y", "z")
    out = filter_and_apply_label_to_descendants(g, ["a", "x"], "lbl")
    assert out.edges["b", "c"]["lbl"] == "X" and out.edges["c", "d"]["lbl"] == "X"
    assert "lbl" in out.nodes["y"] and out.nodes["y"]["lbl"] is None
    assert "lbl" not in out.edges["y", "z"] and "lbl" not in out.nodes["z"]


def test_label_filter_errors_propagate():
    with pytest.raises(nx.NetworkXError):
        filter_and_apply_label_to_descendants(_chain(), ["nope"], "lbl")
    cyclic = nx.DiGraph([("a", "b"), ("b", "a")])
    with pytest.raises(nx.NetworkXUnfeasible):
        filter_and_apply_label_to_descendants(cyclic, ["a"], "lbl")


def test_sorted_view_lists_the_graph_in_its_own_order_and_shares_attributes():
    g = nx.DiGraph()
    g.add_nodes_from(["c", "a", "b"])
    g.add_edge("c", "a")
    view = sort_graph_alphabetically(g)
    assert list(view.nodes) == ["c", "a", "b"]
    with pytest.raises(nx.NetworkXError):
        view.add_node("z")
    view.edges["c", "a"]["w"] = 1
    assert g.edges["c", "a"]["w"] == 1
    with pytest.raises(TypeError):
        sort_graph_alphabetically(nx.DiGraph([(1, "a")]))
