"""The lineage_corpus project: a few hundred models of the SQL that DuckDB users write, each judged
by the warehouse that built it (tests/cli/lineage/warehouse_check.py), and the models the check
cannot judge or that show a known fault."""

import pytest

from tests.helpers import FIXTURES

ROOT = FIXTURES / "lineage_corpus"
DATABASE = "lineage_corpus.duckdb"
P = "model.lineage_corpus."

# The models whose rows no second run repeats: only their nodes are judged.
UNJUDGED = {
    "random_values": "random() gives other values on every run",
    "clock_values": "now() and current_date give the time of the run",
    "uuids": "gen_random_uuid() gives other values on every run",
}


# Models the lineage answers wrongly today, each with the fault it shows; an entry goes when its
# fault is mended (the test then passes, which a strict xfail reports).
KNOWN_FAULTS = {
    "distinct_on_customer": "DISTINCT ON's key and the ORDER BY that picks the row are no parents",
    "except_customers": "EXCEPT's right branch is taken for as_is lineage; it only removes rows",
    "exclude_after_join_star": "* EXCLUDE (k) over a join USING (k) keeps k among the nodes",
    "lateral_join": "a LATERAL subquery's correlation and ORDER BY ... LIMIT give no links",
    "pivot_in_select": "PIVOT's GROUP BY columns give no group_by links",
    "pivot_static": "PIVOT's GROUP BY columns give no group_by links",
    "top_orders": "ORDER BY ... LIMIT decides which rows remain; its columns are no parents",
    "union_by_name_in_cte": "a star over a CTE that is a UNION BY NAME sees its first branch only",
    "unnest_list": "an unnest in the select list drops the rows whose list is NULL: no parent",
    "unpivot_quarters": "UNPIVOT drops NULLs, but what it reads is no parent of its name column",
}


def unique_ids():
    """The unique id of every model and snapshot of the project, from its files."""
    models = sorted(p.stem for p in (ROOT / "models").rglob("*.sql"))
    snapshots = sorted(p.stem for p in (ROOT / "snapshots").rglob("*.sql"))
    return [P + name for name in models] + [f"snapshot.lineage_corpus.{s}" for s in snapshots]


def cases():
    """Every model as a test case, those of KNOWN_FAULTS expected to fail."""
    out = []
    for uid in unique_ids():
        name = uid.rsplit(".", 1)[1]
        fault = KNOWN_FAULTS.get(name)
        marks = [pytest.mark.xfail(strict=True, reason=fault)] if fault else []
        out.append(pytest.param(uid, id=name, marks=marks))
    return out
