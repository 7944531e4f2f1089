"""The lineage_corpus project: a few hundred models of the SQL that DuckDB users write, each judged
by the warehouse that built it (tests/cli/lineage/warehouse_check.py), and the models the check
cannot judge or that show a known fault."""

import pytest

from tests.helpers import FIXTURES

ROOT = FIXTURES / "lineage_corpus"
NAME = "lineage_corpus"
DATABASE = "lineage_corpus.duckdb"
P = "model.lineage_corpus."

# The models whose rows no second run repeats: only their nodes are judged.
UNJUDGED = {
    "random_values": "random() gives other values on every run",
    "clock_values": "now() and current_date give the time of the run",
    "uuids": "gen_random_uuid() gives other values on every run",
}


# Models whose answer the warehouse contradicts, each with why: a fault not yet mended (its entry
# goes with the mend; the test then passes, which a strict xfail reports), or what the design keeps.
KNOWN_FAULTS = {
    "unpivot_quarters": "UNPIVOT drops NULLs, but its name column has no parents: its values are "
    "the names of the columns it reads",
}


def unique_ids():
    """The unique id of every model and snapshot of the project, from its files."""
    models = sorted(p.stem for p in (ROOT / "models").rglob("*.sql"))
    snapshots = sorted(p.stem for p in (ROOT / "snapshots").rglob("*.sql"))
    return [P + name for name in models] + [f"snapshot.lineage_corpus.{s}" for s in snapshots]


def cases_of(uids, faults):
    """Test cases of models by unique id, each named after its model, those of `faults` (name ->
    why) expected to fail."""
    out = []
    for uid in uids:
        name = uid.rsplit(".", 1)[1]
        fault = faults.get(name)
        marks = [pytest.mark.xfail(strict=True, reason=fault)] if fault else []
        out.append(pytest.param(uid, id=name, marks=marks))
    return out


def cases():
    """Every model as a test case, those of KNOWN_FAULTS expected to fail."""
    return cases_of(unique_ids(), KNOWN_FAULTS)
