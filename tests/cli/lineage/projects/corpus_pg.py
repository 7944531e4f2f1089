"""The lineage_corpus_pg project: models of the SQL that PostgreSQL users write (functions that
return rows given a column of the same FROM, dedups that are counted, the latest value joined
without a key, a seed and a source on one table, everyday reports), each judged by the PostgreSQL
database that built it (tests/cli/lineage/warehouse_check.py)."""

from tests.cli.lineage.projects.corpus import cases_of
from tests.helpers import FIXTURES

ROOT = FIXTURES / "lineage_corpus_pg"
P = "model.lineage_corpus_pg."

# Models whose answer the warehouse contradicts, each with why: a fault not yet mended (its entry
# goes with the mend; the test then passes, which a strict xfail reports).
KNOWN_FAULTS = {}

# Models whose links asked for alone differ from their links in the answer for every model: a
# fault not yet mended. (The nodes that a model's `ref` and `source` calls name are its parents,
# whatever else is asked.)
ALONE_FAULTS = {}


def unique_ids():
    """The unique id of every model of the project, from its files."""
    return [P + p.stem for p in sorted((ROOT / "models").rglob("*.sql"), key=lambda p: p.stem)]


def cases(faults=None):
    """Every model as a test case, those of `faults` (KNOWN_FAULTS unless given) expected to
    fail."""
    return cases_of(unique_ids(), KNOWN_FAULTS if faults is None else faults)
