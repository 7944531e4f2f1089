"""The model graph of a project, the neighbourhood of its nodes and their relation names."""

import pytest

from kestrovan.cli.project import DBTProject
from tests.cli.project.records import RELATION_MANIFEST

pytestmark = pytest.mark.usefixtures("clean_env")


PARENT_MAP = {
    "model.p.base": [],
    "model.p.stg_orders": ["model.p.base", "source.p.raw.orders"],
    "model.p.stg_customers": ["seed.p.raw_customers"],
    "model.p.orders": ["model.p.stg_orders", "model.p.stg_customers"],
    # A chain through two removed nodes, and a fan-in to a removed node.
    "semantic_model.p.sm": ["model.p.orders", "model.p.stg_customers"],
    "metric.p.revenue": ["semantic_model.p.sm"],
    "model.p.final": ["metric.p.revenue"],
    "model.p.top": ["model.p.final"],
    "analysis.p.report": ["model.p.orders"],
    "snapshot.p.snap": ["source.p.raw.customers"],
    "test.p.not_null_orders.abc": ["model.p.orders", "model.p.stg_orders"],
    "exposure.p.dashboard": ["model.p.top"],
    "seed.p.raw_customers": [],
    "source.p.raw.orders": [],
    "source.p.raw.customers": [],
    "model.p.lonely": [],
}

EDGES = {
    ("model.p.stg_orders", "model.p.base"),
    ("model.p.orders", "model.p.stg_orders"),
    ("model.p.orders", "model.p.stg_customers"),
    ("model.p.final", "model.p.orders"),
    ("model.p.final", "model.p.stg_customers"),
    ("model.p.top", "model.p.final"),
    ("analysis.p.report", "model.p.orders"),
}
SOURCE_EDGES = {
    ("model.p.stg_orders", "source.p.raw.orders"),
    ("model.p.stg_customers", "seed.p.raw_customers"),
    ("snapshot.p.snap", "source.p.raw.customers"),
}


def graph_project(make_root, write_json, parent_map=PARENT_MAP, name="proj"):
    project = DBTProject(dbt_root_path=str(make_root(name=name)), dialect="duckdb", version="1.8")
    write_json(project.manifest_path, {"nodes": {}, "sources": {}, "parent_map": parent_map})
    return project


@pytest.mark.parametrize("include_sources", [False, True])
def test_model_graph(make_root, write_json, include_sources):
    project = graph_project(make_root, write_json)
    project.build_model_graph(include_sources=include_sources)
    graph = project.model_graph
    expected = EDGES | (SOURCE_EDGES if include_sources else set())
    assert set(graph.edges) == expected
    kept = {
        "model.p.base",
        "model.p.stg_orders",
        "model.p.stg_customers",
        "model.p.orders",
        "model.p.final",
        "model.p.top",
        "analysis.p.report",
        "snapshot.p.snap",
        "model.p.lonely",
    }
    if include_sources:
        kept |= {"seed.p.raw_customers", "source.p.raw.orders", "source.p.raw.customers"}
    assert set(graph.nodes) == kept
    assert all(not data for *_, data in graph.edges(data=True))


def test_model_graph_independent_of_order(make_root, write_json):
    first = graph_project(make_root, write_json)
    backwards = graph_project(
        make_root, write_json, dict(reversed(PARENT_MAP.items())), name="backwards"
    )
    shuffled = dict(sorted(PARENT_MAP.items(), key=lambda item: item[0][::-1]))
    third = graph_project(make_root, write_json, shuffled, name="shuffled")
    for project in (first, backwards, third):
        project.build_model_graph()
    assert (
        set(first.model_graph.edges)
        == set(backwards.model_graph.edges)
        == set(third.model_graph.edges)
        == EDGES
    )


def test_model_graph_is_cached_until_rebuild(make_root, write_json, monkeypatch):
    project = graph_project(make_root, write_json)
    project.build_model_graph()
    graph = project.model_graph
    project.build_model_graph(include_sources=True)
    assert project.model_graph is graph
    assert "seed.p.raw_customers" not in graph
    project.build_model_graph(include_sources=True, rebuild=True)
    assert project.model_graph is not graph
    assert set(project.model_graph.edges) == EDGES | SOURCE_EDGES


def test_model_graph_without_parent_map(project, write_json):
    write_json(project.manifest_path, {"nodes": {}})
    with pytest.raises(ValueError) as excinfo:
        project.build_model_graph()
    assert project.manifest_path in str(excinfo.value)
    assert '"parent_map" is missing' in str(excinfo.value)
    assert not hasattr(project, "model_graph")


@pytest.mark.parametrize(
    "node_ids,predecessor_depth,successor_depth,expected",
    [
        (["model.p.final"], 0, 0, {"model.p.final"}),
        (["model.p.final"], 1, 0, {"model.p.final", "model.p.orders", "model.p.stg_customers"}),
        (
            ["model.p.final"],
            2,
            0,
            {"model.p.final", "model.p.orders", "model.p.stg_customers", "model.p.stg_orders"},
        ),
        (
            ["model.p.final"],
            None,
            0,
            {
                "model.p.final",
                "model.p.orders",
                "model.p.stg_customers",
                "model.p.stg_orders",
                "model.p.base",
            },
        ),
        (["model.p.final"], 0, 1, {"model.p.final", "model.p.top"}),
        (
            ["model.p.orders"],
            0,
            None,
            {"model.p.orders", "model.p.final", "model.p.top", "analysis.p.report"},
        ),
        (["model.p.stg_orders"], 1, 1, {"model.p.stg_orders", "model.p.base", "model.p.orders"}),
        (["model.p.base", "model.p.top"], 0, 0, {"model.p.base", "model.p.top"}),
        (["model.p.top", "model.p.top"], 0, 0, {"model.p.top"}),
        (["model.p.top", "source.p.raw.orders", "seed.p.raw_customers"], 0, 0, {"model.p.top"}),
        (["test.p.not_null_orders.abc"], 0, 0, {"test.p.not_null_orders.abc"}),
    ],
)
def test_ancestors_and_descendants(
    make_root, write_json, node_ids, predecessor_depth, successor_depth, expected
):
    project = graph_project(make_root, write_json)
    result = project.get_ancestors_and_descendants(node_ids, predecessor_depth, successor_depth)
    assert sorted(result) == sorted(expected)
    assert len(result) == len(set(result))
    # A graph is built without sources and kept.
    assert "source.p.raw.orders" not in project.model_graph


def test_ancestors_and_descendants_never_add_sources(make_root, write_json):
    project = graph_project(make_root, write_json)
    project.build_model_graph(include_sources=True)
    result = project.get_ancestors_and_descendants(
        ["model.p.stg_orders", "model.p.stg_customers"], None, 0
    )
    assert sorted(result) == ["model.p.base", "model.p.stg_customers", "model.p.stg_orders"]


def test_ancestors_of_an_unknown_node(make_root, write_json):
    import networkx

    project = graph_project(make_root, write_json)
    with pytest.raises(networkx.NetworkXError):
        project.get_ancestors_and_descendants(["test.p.not_null_orders.abc"], 1, 0)


RELATION_CASES = [
    ("model.p.orders", "analytics.prod.orders", "`analytics`.`prod`.`orders`"),
    ("model.p.daily", "analytics.prod.daily_orders", "`analytics`.`prod`.`daily_orders`"),
    ("model.p.rendered", '"Analytics"."Prod"."Rendered"', '"Analytics"."Prod"."Rendered"'),
    ("model.p.no_schema", None, None),
    ("model.p.no_database", None, None),
    ("model.p.empty_alias", ".prod.", "``.`prod`.``"),
    ("seed.p.raw", "analytics.seeds.raw", "`analytics`.`seeds`.`raw`"),
    ("snapshot.p.snap", "analytics.snaps.snap", "`analytics`.`snaps`.`snap`"),
    ("source.p.raw.orders", "lake.raw.orders", "`lake`.`raw`.`orders`"),
    ("model.p.blank", None, None),
    ("model.p.off", None, None),
    ("model.p.missing", None, None),
    ("source.p.raw.missing", None, None),
]


@pytest.mark.parametrize(
    "dialect", ["bigquery", "databricks", "snowflake", "redshift", "postgres", "duckdb"]
)
@pytest.mark.parametrize("node_id,plain,quoted", RELATION_CASES)
def test_relation_name(make_root, write_json, dialect, node_id, plain, quoted):
    project = DBTProject(dbt_root_path=str(make_root()), dialect=dialect, version="1.8")
    write_json(project.manifest_path, RELATION_MANIFEST)
    expected = quoted if dialect in ("bigquery", "databricks") else plain
    assert project.get_relation_name(node_id) == expected


def test_relation_name_with_dialect_enum(make_root, write_json):
    from kestrovan.cli.dbt.dialect import DBTDialect

    project = DBTProject(dbt_root_path=str(make_root()), dialect=DBTDialect.BIGQUERY, version="1.8")
    write_json(project.manifest_path, RELATION_MANIFEST)
    assert project.get_relation_name("model.p.orders") == "`analytics`.`prod`.`orders`"
