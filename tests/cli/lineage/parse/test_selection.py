"""Model selection around the requested nodes, the table-only lineage answer, and the records of
requested ids that are no node."""

import json

import networkx as nx
import pytest

from kestrovan.cli.lineage.parse import filter_model_graph, get_node_list, get_table_lineage_only
from tests.cli.lineage.parse_projects import fixture_project, links_of
from tests.cli.lineage.projects import nested
from tests.helpers import one_json_line, project_options, run_cli

# Edges run from a node to the nodes it depends on, as in the project's model graph.
EDGES = [
    ("model.p.stg_orders", "source.p.raw.orders"),
    ("model.p.stg_customers", "source.p.raw.customers"),
    ("model.p.stg_customers", "seed.p.country_codes"),
    ("model.p.orders", "model.p.stg_orders"),
    ("model.p.orders", "model.p.stg_customers"),
    ("model.p.summary", "model.p.orders"),
    ("model.p.dashboard", "model.p.summary"),
    ("model.p.audit", "model.p.stg_orders"),
]


@pytest.fixture
def model_graph():
    graph = nx.DiGraph()
    graph.add_edges_from(EDGES)
    graph.add_node("model.p.lonely")
    return graph


def test_node_list_keeps_known_ids_in_order_with_repeats(model_graph):
    ids = [
        "model.p.summary",
        "test.p.not_null_orders_id",
        "model.p.orders",
        "model.p.summary",
        "model.other.orders",
    ]
    assert get_node_list(ids, model_graph) == [
        "model.p.summary",
        "model.p.orders",
        "model.p.summary",
    ]
    assert get_node_list([], model_graph) == []
    assert get_node_list(None, model_graph) is None


def test_no_ids_selects_the_whole_graph(model_graph):
    dag, dag_with_parents, full, with_parents = filter_model_graph(model_graph, None, 0, 0)
    assert dag is model_graph and dag_with_parents is model_graph
    assert full == list(model_graph.nodes) and with_parents == list(model_graph.nodes)
    assert full is not with_parents


@pytest.mark.parametrize("ids", [[], ["model.p.missing", "test.p.unique_orders_id"]])
def test_no_known_ids_select_nothing(model_graph, ids):
    dag, dag_with_parents, full, with_parents = filter_model_graph(model_graph, ids, 2, 2)
    assert (full, with_parents) == ([], [])
    assert dag.number_of_nodes() == dag_with_parents.number_of_nodes() == 0


@pytest.mark.parametrize(
    "ids, up, down, full, with_parents",
    [
        # Depths 0 and 0: the requested models; the wider selection adds their direct parents.
        (
            ["model.p.orders"],
            0,
            0,
            {"model.p.orders"},
            {"model.p.orders", "model.p.stg_orders", "model.p.stg_customers"},
        ),
        # The wider selection reaches one level further upstream, sources and seeds kept.
        (
            ["model.p.orders"],
            1,
            0,
            {"model.p.orders", "model.p.stg_orders", "model.p.stg_customers"},
            {
                "model.p.orders",
                "model.p.stg_orders",
                "model.p.stg_customers",
                "source.p.raw.orders",
                "source.p.raw.customers",
                "seed.p.country_codes",
            },
        ),
        # Both reach equally far downstream.
        (
            ["model.p.stg_orders"],
            0,
            2,
            {"model.p.stg_orders", "model.p.orders", "model.p.audit", "model.p.summary"},
            {
                "model.p.stg_orders",
                "source.p.raw.orders",
                "model.p.orders",
                "model.p.audit",
                "model.p.summary",
            },
        ),
        (
            ["model.p.summary"],
            0,
            5,
            {"model.p.summary", "model.p.dashboard"},
            {"model.p.summary", "model.p.dashboard", "model.p.orders"},
        ),
        # Upstream levels never pull in dependants of the parents.
        (
            ["model.p.summary"],
            2,
            0,
            {"model.p.summary", "model.p.orders", "model.p.stg_orders", "model.p.stg_customers"},
            {
                "model.p.summary",
                "model.p.orders",
                "model.p.stg_orders",
                "model.p.stg_customers",
                "source.p.raw.orders",
                "source.p.raw.customers",
                "seed.p.country_codes",
            },
        ),
        # A requested source or seed is in the wider selection only.
        (["source.p.raw.orders"], 0, 0, set(), {"source.p.raw.orders"}),
        (
            ["seed.p.country_codes"],
            0,
            1,
            {"model.p.stg_customers"},
            {"seed.p.country_codes", "model.p.stg_customers"},
        ),
        (
            ["model.p.lonely", "model.p.audit"],
            0,
            0,
            {"model.p.lonely", "model.p.audit"},
            {"model.p.lonely", "model.p.audit", "model.p.stg_orders"},
        ),
    ],
)
def test_selections(model_graph, ids, up, down, full, with_parents):
    dag, dag_with_parents, full_list, with_parents_list = filter_model_graph(
        model_graph, ids, up, down
    )
    assert set(full_list) == full and len(full_list) == len(full)
    assert set(with_parents_list) == with_parents and len(with_parents_list) == len(with_parents)
    # Induced sub-graphs, in the model graph's direction.
    assert set(dag.nodes) == full
    assert set(dag.edges) == {e for e in EDGES if set(e) <= full}
    assert set(dag_with_parents.nodes) == with_parents
    assert set(dag_with_parents.edges) == {e for e in EDGES if set(e) <= with_parents}


def reference_downstream(graph, start, depth):
    """What the depth-limited search finds over a reversed copy of the whole graph."""
    return set(nx.dfs_tree(graph.reverse(), source=start, depth_limit=depth).nodes)


@pytest.mark.parametrize("node_order", [["a", "b", "c"], ["b", "a", "c"]])
def test_downstream_search_finds_what_it_finds_over_the_whole_reversed_graph(node_order):
    # A depth-limited depth-first search finds different nodes depending on the order in which it
    # meets a node's dependants: reaching b first through a (depth 2) leaves c, b's dependant,
    # out; reaching b directly keeps it. The edges into s are added in the other order than the
    # nodes, so only the node order (a reversed copy's order) gives the reference answer.
    graph = nx.DiGraph()
    graph.add_node("s")
    graph.add_nodes_from(f"model.p.{name}" for name in node_order)
    for name, parents in (("b", ["s", "a"]), ("a", ["s"]), ("c", ["b"])):
        graph.add_edges_from(
            (f"model.p.{name}", parent if parent == "s" else f"model.p.{parent}")
            for parent in parents
        )
    graph = nx.relabel_nodes(graph, {"s": "model.p.s"})
    expected = reference_downstream(graph, "model.p.s", 2)
    _, _, full, with_parents = filter_model_graph(graph, ["model.p.s"], 0, 2)
    assert set(full) == set(with_parents) == expected
    assert ("model.p.c" in expected) == (node_order[0] == "b")


def test_downstream_search_on_a_random_graph_matches_the_whole_reversed_graph():
    import random

    rng = random.Random(5)
    names = [f"model.p.m{i}" for i in range(60)]
    graph = nx.DiGraph()
    graph.add_nodes_from(rng.sample(names, len(names)))
    for i, name in enumerate(names[1:], start=1):
        graph.add_edges_from((name, parent) for parent in rng.sample(names[:i], min(i, 3)))
    for start in names[:10]:
        for depth in (1, 2, 3, 5):
            _, _, full, _ = filter_model_graph(graph, [start], 0, depth)
            assert set(full) == reference_downstream(graph, start, depth), (start, depth)


def test_default_depths_are_zero(model_graph):
    dag, _, full, with_parents = filter_model_graph(model_graph, ["model.p.summary"])
    assert full == ["model.p.summary"]
    assert sorted(with_parents) == ["model.p.orders", "model.p.summary"]


def test_a_repeated_id_is_selected_once(model_graph):
    ids = ["model.p.orders", "model.p.orders", "model.p.stg_orders"]
    _, dag_with_parents, full, with_parents = filter_model_graph(model_graph, ids, 0, 1)
    assert sorted(full) == [
        "model.p.audit",
        "model.p.orders",
        "model.p.stg_orders",
        "model.p.summary",
    ]
    assert len(with_parents) == len(set(with_parents)) == 6
    assert dag_with_parents.number_of_nodes() == 6


def test_the_model_graph_is_left_alone(model_graph):
    before = (list(model_graph.nodes), list(model_graph.edges))
    filter_model_graph(model_graph, ["model.p.orders"], 3, 3)
    assert (list(model_graph.nodes), list(model_graph.edges)) == before


def links(table_part):
    return {(link["source"], link["target"]) for link in table_part["links"]}


def node_ids(table_part):
    return {node["id"] for node in table_part["nodes"]}


EMPTY_GRAPH = {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}


def test_table_lineage_of_a_model(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    # What the lineage sub-command asks with its defaults: predecessor depth 1 less one, 1.
    columns, table, problems, paths = get_table_lineage_only(
        project, ["model.shop_pg.customer_orders"], 0, 1
    )
    assert columns == EMPTY_GRAPH
    assert problems == {}
    assert node_ids(table) == {
        "model.shop_pg.customer_orders",
        "model.shop_pg.stg_orders",
        "model.shop_pg.stg_customers",
        "model.shop_pg.revenue_by_country",
    }
    # Links run from a parent to its dependant.
    assert links(table) == {
        ("model.shop_pg.stg_orders", "model.shop_pg.customer_orders"),
        ("model.shop_pg.stg_customers", "model.shop_pg.customer_orders"),
        ("model.shop_pg.customer_orders", "model.shop_pg.revenue_by_country"),
    }
    assert all(set(node) == {"id"} for node in table["nodes"])
    assert all(set(link) == {"source", "target"} for link in table["links"])
    assert paths == {
        "model.shop_pg.customer_orders": "models/marts/customer_orders.sql",
        "model.shop_pg.stg_orders": "models/staging/stg_orders.sql",
        "model.shop_pg.stg_customers": "models/staging/stg_customers.sql",
        "model.shop_pg.revenue_by_country": "models/marts/revenue_by_country.sql",
    }
    json.dumps([columns, table, problems, paths])


def test_table_lineage_reaches_sources_and_seeds(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    _, table, problems, paths = get_table_lineage_only(
        project, ["model.shop_pg.stg_customers"], 0, 1
    )
    assert links(table) == {
        ("source.shop_pg.storefront.customers", "model.shop_pg.stg_customers"),
        ("seed.shop_pg.country_codes", "model.shop_pg.stg_customers"),
        ("model.shop_pg.stg_customers", "model.shop_pg.customer_orders"),
    }
    assert paths == {
        "model.shop_pg.stg_customers": "models/staging/stg_customers.sql",
        "source.shop_pg.storefront.customers": None,
        "seed.shop_pg.country_codes": "seeds/country_codes.csv",
        "model.shop_pg.customer_orders": "models/marts/customer_orders.sql",
    }
    assert problems == {}


def test_table_lineage_without_upstream_levels(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    # Predecessor depth 0 on the command line arrives here as -1.
    _, table, _, paths = get_table_lineage_only(project, ["model.shop_pg.stg_orders"], -1, 2)
    assert (
        node_ids(table)
        == set(paths)
        == {
            "model.shop_pg.stg_orders",
            "model.shop_pg.customer_orders",
            "model.shop_pg.revenue_by_country",
        }
    )


def test_table_lineage_of_nothing(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    assert get_table_lineage_only(project, [], 0, 1) == (EMPTY_GRAPH, EMPTY_GRAPH, {}, {})


def test_table_lineage_names_each_id_that_is_not_a_node(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    ids = [
        "test.shop_pg.unique_stg_orders_order_id",
        "model.x.y",
        "model.x.y",
        "model.shop_pg.stg_orders",
    ]
    _, table, problems, paths = get_table_lineage_only(project, ids, 0, 0)
    assert [(p.node_id, p.to_dict()["type"], p.msg, p.dialect) for p in problems] == [
        (i, "FileNotFoundError", f"Node not found in the model graph: {i}", "postgres")
        for i in ids[:2]
    ]
    assert (
        node_ids(table)
        == set(paths)
        == {"model.shop_pg.stg_orders", "source.shop_pg.storefront.orders"}
    )


def test_table_lineage_of_the_whole_project(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    _, table, problems, paths = get_table_lineage_only(project)
    assert (
        set(paths)
        == node_ids(table)
        == {
            "seed.shop_pg.country_codes",
            "model.shop_pg.stg_orders",
            "model.shop_pg.stg_customers",
            "model.shop_pg.customer_orders",
            "model.shop_pg.revenue_by_country",
            "source.shop_pg.storefront.orders",
            "source.shop_pg.storefront.customers",
        }
    )
    assert paths["source.shop_pg.storefront.orders"] is None
    assert paths["seed.shop_pg.country_codes"] == "seeds/country_codes.csv"
    assert problems == {}


def test_table_lineage_of_a_repeated_source_and_seed(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    ids = [
        "source.shop_pg.storefront.orders",
        "seed.shop_pg.country_codes",
        "source.shop_pg.storefront.orders",
    ]
    _, table, _, paths = get_table_lineage_only(project, ids, 0, 0)
    assert [node["id"] for node in table["nodes"]].count("source.shop_pg.storefront.orders") == 1
    assert paths == {
        "source.shop_pg.storefront.orders": None,
        "seed.shop_pg.country_codes": "seeds/country_codes.csv",
    }
    assert links(table) == set()


def test_table_lineage_uses_a_graph_built_without_sources(tmp_path, clean_env):
    project = fixture_project(tmp_path, "postgres")
    project.build_model_graph(include_sources=False)
    _, table, _, paths = get_table_lineage_only(project, ["model.shop_pg.stg_customers"], 0, 0)
    assert node_ids(table) == set(paths) == {"model.shop_pg.stg_customers"}


def test_table_lineage_path_of_an_entry_without_a_file(tmp_path, clean_env):
    def drop_path(manifest):
        del manifest["nodes"]["model.shop_pg.stg_orders"]["original_file_path"]

    project = fixture_project(tmp_path, "postgres", manifest=drop_path)
    _, _, _, paths = get_table_lineage_only(project, ["model.shop_pg.stg_orders"], 0, 0)
    assert paths == {"model.shop_pg.stg_orders": None, "source.shop_pg.storefront.orders": None}


@pytest.mark.parametrize("table_only", [[], ["--table-only"]], ids=["columns", "table-only"])
def test_each_id_that_is_not_a_node_is_named_once(nested_root, table_only):
    done = run_cli(
        "lineage",
        nested.P + "nosuch",
        "customers",
        nested.P + "lateral_double",
        "customers",
        *table_only,
        *project_options(nested_root),
        cwd=nested_root,
    )
    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)
    assert answer["success"] is True
    out = answer["stdout"]
    assert [(e["node_id"], e["type"], e["msg"], e["context"]) for e in out["errors"]] == [
        (
            nested.P + "nosuch",
            "FileNotFoundError",
            f"Node not found in the model graph: {nested.P}nosuch",
            None,
        ),
        ("customers", "FileNotFoundError", "Node not found in the model graph: customers", None),
    ]
    # The nodes that are there keep their answer.
    assert nested.P + "lateral_double" in {node["id"] for node in out["table_lineage"]["nodes"]}
    if not table_only:
        assert (nested.EVENTS + "amount", nested.P + "lateral_double.double_amount") in links_of(
            out["lineage"]
        )
