"""Neighbourhoods of nodes in dependency graphs and removal of nodes with their paths kept."""

import networkx as nx
import pytest

from kestrovan.cli.utils.graphs import add_parents, list_union, remove_node_and_reconnect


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


# add_parents -------------------------------------------------------------------------------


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
    out = add_parents(dag=project, cur_outs=cur_outs, node_list=[], depth_increases=[5, 5],
                      exclude_sources=[True, False])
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


# remove_node_and_reconnect -----------------------------------------------------------------


def test_removal_links_every_predecessor_to_every_successor_without_self_loops():
    g = digraph(("a", "n"), ("b", "n"), ("n", "c"), ("n", "a"))
    assert remove_node_and_reconnect(g, "n") is g
    assert sorted(g.edges) == [("a", "c"), ("b", "a"), ("b", "c")]
    assert "n" not in g


@pytest.mark.parametrize(
    "edges", [[("n", "x"), ("n", "y")], [("x", "n"), ("y", "n")], []], ids=["no-preds", "no-succs", "alone"]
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


# list_union --------------------------------------------------------------------------------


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
