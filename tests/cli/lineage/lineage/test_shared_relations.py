"""A relation that two nodes name (a seed, and a source declared on the table the seed loads) is
named in each model's answer by the node that model reads through `ref` or `source`, whatever else
the request selects: one model's answer never depends on what else is asked."""

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import (
    copy_fixture,
    edit_json,
    links_into,
    links_of,
    open_project,
)

SEED = "seed.shop_pg.country_codes"
SOURCE = "source.shop_pg.storefront.country_codes"
# Reads the seed through ref (country_name, from the join on country_code).
BY_REF = "model.shop_pg.stg_customers"
# Reads the same table through source.
BY_SOURCE = "model.shop_pg.codes_from_source"
RELATION = '"shop"."analytics"."country_codes"'


def add_source_over_the_seed(manifest):
    manifest["sources"][SOURCE] = {
        **manifest["sources"]["source.shop_pg.storefront.customers"],
        "schema": "analytics",
        "name": "country_codes",
        "unique_id": SOURCE,
        "fqn": ["shop_pg", "staging", "storefront", "country_codes"],
        "identifier": "country_codes",
        "relation_name": RELATION,
    }
    manifest["nodes"][BY_SOURCE] = {
        **manifest["nodes"][BY_REF],
        "name": "codes_from_source",
        "path": "staging/codes_from_source.sql",
        "original_file_path": "models/staging/codes_from_source.sql",
        "unique_id": BY_SOURCE,
        "fqn": ["shop_pg", "staging", "codes_from_source"],
        "alias": "codes_from_source",
        "relation_name": '"shop"."analytics"."codes_from_source"',
        "depends_on": {"macros": [], "nodes": [SOURCE]},
        "compiled_path": "target/compiled/shop_pg/models/staging/codes_from_source.sql",
    }
    manifest["parent_map"][SOURCE] = []
    manifest["parent_map"][BY_SOURCE] = [SOURCE]
    manifest["child_map"][SOURCE] = [BY_SOURCE]
    manifest["child_map"][BY_SOURCE] = []


def add_catalog_entries(catalog):
    codes = catalog["nodes"][SEED]
    catalog["sources"][SOURCE] = {**codes, "unique_id": SOURCE}
    catalog["nodes"][BY_SOURCE] = {
        **codes,
        "unique_id": BY_SOURCE,
        "columns": {"code": codes["columns"]["code"]},
    }


@pytest.fixture
def root(tmp_path):
    root = copy_fixture(tmp_path, "postgres")
    edit_json(root / "target/manifest.json", add_source_over_the_seed)
    edit_json(root / "target/catalog.json", add_catalog_entries)
    (root / "target/compiled/shop_pg/models/staging/codes_from_source.sql").write_text(
        f"select code, upper(country_name) as loud_name from {RELATION}\n"
    )
    return root


def answer(root, node_ids):
    col, _, errors, _ = get_lineage(open_project(root, "postgres"), node_ids, 0, 0)
    assert errors == []
    return col


@pytest.mark.parametrize(
    "node_ids",
    [
        pytest.param([BY_REF], id="alone"),
        pytest.param([BY_REF, BY_SOURCE], id="with-the-model-that-reads-the-source"),
        pytest.param([BY_SOURCE, BY_REF], id="asked-the-other-way-round"),
    ],
)
def test_a_model_reads_the_node_it_names(root, node_ids):
    col = answer(root, node_ids)
    assert links_into(links_of(col), BY_REF + ".")[(SEED + ".country_name", "country_name")] == {
        "as_is"
    }
    read = {source for source, _ in links_into(links_of(col), BY_REF + ".")}
    assert not any(source.startswith(SOURCE) for source in read)
    if BY_SOURCE in node_ids:
        assert links_into(links_of(col), BY_SOURCE + ".") == {
            (SOURCE + ".code", "code"): {"as_is"},
            (SOURCE + ".country_name", "loud_name"): {"transform"},
        }


def test_each_node_of_a_shared_relation_shows_its_catalog_columns(root):
    nodes = {node["id"] for node in answer(root, [BY_REF, BY_SOURCE])["nodes"]}
    assert {SEED + ".code", SEED + ".country_name"} <= nodes
    assert {SOURCE + ".code", SOURCE + ".country_name"} <= nodes
    # Outside the context, the source has no column in the answer.
    assert not any(node["id"].startswith(SOURCE) for node in answer(root, [BY_REF])["nodes"])
