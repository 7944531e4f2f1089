"""Stars that qualification cannot expand: a star over a relation whose columns are not known
gives a record naming that relation, and no column "*"."""

import shutil
from pathlib import Path

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse.shape_projects import SF, into, snowflake_lineage
from tests.cli.lineage.parse_projects import edit_json, open_built
from tests.cli.lineage.projects import pivot_star


def test_a_star_over_a_relation_the_catalog_does_not_list(pivot_star_root, tmp_path):
    root = Path(shutil.copytree(pivot_star_root, tmp_path / "copy", symlinks=True))
    edit_json(
        root / "target/catalog.json",
        lambda catalog: catalog["nodes"].pop("seed.lineage_pivot_star.raw_payments"),
    )
    col, _, errors, _ = get_lineage(open_built(root), [pivot_star.P + "star_over_seed"], 0, 0)
    # No column "*", and the excluded column feeds nothing.
    assert into(col, "star_over_seed") == {}
    assert not [node for node in col["nodes"] if node["id"].endswith("*")]
    relation = '"lineage_pivot_star"."main"."raw_payments"'
    assert pivot_star.records_of(errors, pivot_star.P + "star_over_seed") == [
        (
            "OptimizeError",
            f"Star '*' could not be expanded in main clause: the columns of "
            f"'{relation}' are not known.",
        )
    ]


@pytest.mark.parametrize(
    "sql, star",
    [
        pytest.param("select * exclude (status) from RAW.SHOP.ORDERS", "*", id="exclude"),
        pytest.param("select * rename (amount as total) from RAW.SHOP.ORDERS", "*", id="rename"),
        pytest.param(
            "select * replace (amount * 2 as amount) from RAW.SHOP.ORDERS", "*", id="replace"
        ),
        pytest.param(
            "select o.* exclude (status) rename (amount as total) from RAW.SHOP.ORDERS o",
            "O.*",
            id="qualified",
        ),
    ],
)
def test_snowflake_star_over_a_source_the_catalog_does_not_list(tmp_path, sql, star):
    links, col, errors = snowflake_lineage(
        tmp_path, sql, lambda catalog: catalog["sources"].pop("source.shop_sf.shop.orders")
    )
    assert links == {}
    assert not [node for node in col["nodes"] if node["id"].endswith("*")]
    assert pivot_star.records_of(errors, SF + "customer_totals") == [
        (
            "OptimizeError",
            f"Star '{star}' could not be expanded in main clause: the columns of "
            "'RAW.SHOP.ORDERS' are not known.",
        )
    ]
