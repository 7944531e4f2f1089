"""Rows and samples of a BigQuery project's sources, through a stand-in BigQuery client."""

import json
from types import SimpleNamespace

import pandas as pd
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.preview.download import download
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import hand_in_client

SOURCES = {
    "source.wh.raw.orders": "`proj-1`.`raw`.`orders`",
    "source.wh.raw.big": "`proj-1`.`raw`.`big`",
    "source.wh.raw.listing": "`other`.`raw`.`listing`",
    "source.wh.raw.empty": "`proj-1`.`raw`.`empty`",
    "source.wh.raw.unknown": "`proj-1`.`raw`.`unknown`",
}
ROWS = {"orders": 50, "big": 3000, "listing": 30000, "empty": 0}
VIEWS = {"listing"}


class Client:
    """What dbt's BigQuery connection hands out: records each query, table lookup and read."""

    def __init__(self):
        self.calls = []

    def query(self, sql):
        self.calls.append(("query", sql))
        if "INFORMATION_SCHEMA" in sql:
            names = list(ROWS) if "region-us" in sql else []
            frame = pd.DataFrame(
                {
                    "dataset_id": ["raw"] * len(names),
                    "table_id": names,
                    "total_rows": [ROWS[n] for n in names],
                }
            )
        else:
            frame = pd.DataFrame({"sql": [sql]})
        return SimpleNamespace(to_dataframe=lambda: frame)

    def get_table(self, reference):
        self.calls.append(
            ("get_table", f"{reference.project}.{reference.dataset_id}.{reference.table_id}")
        )
        kind = "VIEW" if reference.table_id in VIEWS else "TABLE"
        return SimpleNamespace(table_type=kind, name=reference.table_id)

    def list_rows(self, table):
        self.calls.append(("list_rows", table.name))
        return SimpleNamespace(to_dataframe=lambda: pd.DataFrame({"whole": [table.name]}))


@pytest.fixture
def bq(tmp_path, clean_env):
    root = tmp_path / "wh"
    root.mkdir()
    (root / "dbt_project.yml").write_text("name: wh\nprofile: wh\n")
    (root / "profiles.yml").write_text(
        "wh:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n"
        "      project: proj-1\n      dataset: d\n      threads: 1\n"
    )
    sources = {sid: {"unique_id": sid, "relation_name": rel} for sid, rel in SOURCES.items()}
    (root / "target").mkdir()
    (root / "target" / "manifest.json").write_text(
        json.dumps({"nodes": {}, "sources": sources, "disabled": {}, "parent_map": {}})
    )
    project = DBTProject(str(root), DBTDialect.BIGQUERY, "1.8")
    client = Client()
    hand_in_client(project, client)
    return project, client


def test_whole_tables_without_a_limit(bq):
    project, client = bq
    frames, relations = download(project, ["source.wh.raw.orders", "source.wh.raw.listing"])
    assert relations == [("proj-1", "raw", "orders"), ("other", "raw", "listing")]
    assert list(frames[0]["whole"]) == ["orders"]
    # A view cannot be listed: it is read through a query naming project, dataset and table.
    assert list(frames[1]["sql"]) == ["select * from `other`.`raw`.`listing` "]
    assert ("get_table", "proj-1.raw.orders") in client.calls


def test_limit_picks_whole_table_sample_or_row_limit_and_skips_unusable_counts(bq):
    project, client = bq
    frames, relations = download(project, limit=100)
    # Every source of the manifest, in its order; the empty and the uncounted tables are skipped.
    assert relations == [
        ("proj-1", "raw", "orders"),
        ("proj-1", "raw", "big"),
        ("other", "raw", "listing"),
    ]
    assert list(frames[0]["whole"]) == ["orders"]
    assert list(frames[1]["sql"]) == [
        "select * from `proj-1`.`raw`.`big` TABLESAMPLE SYSTEM (3.333333333 PERCENT)"
    ]
    assert list(frames[2]["sql"]) == ["select * from `other`.`raw`.`listing` limit 100"]
    counts = [sql for kind, sql in client.calls if kind == "query" and "STORAGE" in sql]
    assert counts == [
        "select table_schema as dataset_id, table_name as table_id, total_rows from "
        "`proj-1`.`region-us`.INFORMATION_SCHEMA.TABLE_STORAGE",
        "select table_schema as dataset_id, table_name as table_id, total_rows from "
        "`proj-1`.`region-eu`.INFORMATION_SCHEMA.TABLE_STORAGE",
    ]


@pytest.mark.parametrize(
    "limit, max_percent, clause",
    [
        (300, 0.2, "TABLESAMPLE SYSTEM (10.0 PERCENT)"),
        (600, 0.2, "limit 600"),
        (300, 0, "limit 300"),
        (3000, 0.2, None),
    ],
)
def test_sampling_clause(bq, limit, max_percent, clause):
    project, _ = bq
    frames, _ = download(
        project, ["source.wh.raw.big"], limit=limit, max_sampling_percent=max_percent
    )
    if clause is None:
        assert list(frames[0]["whole"]) == ["big"]
    else:
        assert list(frames[0]["sql"]) == [f"select * from `proj-1`.`raw`.`big` {clause}"]


def test_tiny_share_is_written_in_exponent_form(bq, monkeypatch):
    project, _ = bq
    monkeypatch.setitem(ROWS, "big", 10_000_000_000)
    frames, _ = download(project, ["source.wh.raw.big"], limit=1000)
    assert list(frames[0]["sql"]) == [
        "select * from `proj-1`.`raw`.`big` TABLESAMPLE SYSTEM (1e-05 PERCENT)"
    ]


def test_failures(bq, tmp_path):
    project, _ = bq
    with pytest.raises(Exception, match="^Could not get relation name for node source.wh.x$"):
        download(project, ["source.wh.x"])
    project.manifest["sources"]["source.wh.raw.bad"] = {"relation_name": "raw.orders"}
    with pytest.raises(ValueError):
        download(project, ["source.wh.raw.bad"])
    project.manifest["sources"]["source.wh.raw.sneaky"] = {"relation_name": "p.d.t\\` x"}
    with pytest.raises(ValueError):
        download(project, ["source.wh.raw.sneaky"])


def test_other_dialects_read_nothing(tmp_path, clean_env):
    root = tmp_path / "p"
    root.mkdir()
    (root / "profiles.yml").write_text("x: {}\n")
    project = DBTProject(str(root), DBTDialect.DUCKDB, "1.8")
    assert download(project, ["source.p.a.b"], limit=5) == ([], [])
