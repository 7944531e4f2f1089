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
SEED_AS_SOURCE = "the accounts seed is read as the source on its table (raw.accounts), which the "
"model does not name"
SET_RETURNING = "is read as if it read nothing: the column it is given neither gives the "
"function's column its values nor chooses the rows of the others"
KNOWN_FAULTS = {
    # A seed and a source on one table.
    "from_seed": SEED_AS_SOURCE,
    "account_summary": SEED_AS_SOURCE,
    "accounts_with_purchases": SEED_AS_SOURCE,
    "balance_bands": SEED_AS_SOURCE,
    "plans_per_region": SEED_AS_SOURCE,
    "seed_beside_source": "the seed's columns are linked to the source, the seed has no links",
    # Functions that return rows, given a column of the same FROM or in the select list.
    "subscription_months": f"generate_series(s.started_on, ...) after a comma {SET_RETURNING}",
    "url_parts": f"regexp_split_to_table(v.url, '/') after a comma {SET_RETURNING}",
    "url_words": f"CROSS JOIN LATERAL string_to_table(v.url, '/') {SET_RETURNING}",
    "event_props": f"CROSS JOIN LATERAL jsonb_each_text(e.props) {SET_RETURNING}",
    "event_prop_keys": "CROSS JOIN LATERAL jsonb_object_keys(e.props) gives its column a value "
    "parent but chooses the rows of no other column",
    "event_tags_left": "LEFT JOIN LATERAL jsonb_array_elements_text(e.tags) ON TRUE chooses the "
    "rows of no other column",
    "event_items": f"jsonb_to_recordset(e.items) after a comma {SET_RETURNING}",
    "event_item_documents": f"CROSS JOIN jsonb_array_elements(e.items) {SET_RETURNING}",
    "tag_counts": f"jsonb_array_elements_text(tags) after a comma {SET_RETURNING}",
    "subscription_slots": "generate_series(1, months) in the select list gives slot its value "
    "parent but chooses the rows of no other column",
    "tags_in_select": "jsonb_array_elements_text(tags) in the select list gives tag its value "
    "parent but chooses the rows of no other column",
    # What chooses which rows stay, not how many, linked to a count of them or to the rows that a
    # keyless join repeats.
    "counted_latest_purchases": "DISTINCT ON's ORDER BY under a count: bought_at -> accounts "
    "[filter], though the count never changes",
    "counted_first_purchases": "a row-number filter's window ORDER BY under a count: bought_at "
    "-> buyers, though the count never changes",
    "counted_top_two": "an ORDER BY under a LIMIT, counted: amount -> picked [filter], though the "
    "count never changes",
    "latest_rate_purchases": "the latest rate joined without a key: rates.day -> purchase_id "
    "[filter], though the purchases' rows never change",
    "latest_rates_beside_accounts": "DISTINCT ON's ORDER BY on a side joined without a key: "
    "rates.day -> account_id [filter], though the accounts' rows never change; and "
    + SEED_AS_SOURCE,
}

# Models whose links asked for alone differ from their links in the answer for every model: the
# nodes that a model's `ref` and `source` calls name are its parents, whatever else is asked.
ALONE_FAULTS = {
    name: "asked with the source, the seed is read as the source on its table"
    for name in (
        "from_seed",
        "account_summary",
        "accounts_with_purchases",
        "balance_bands",
        "plans_per_region",
        "latest_rates_beside_accounts",
    )
}


def unique_ids():
    """The unique id of every model of the project, from its files."""
    return [P + p.stem for p in sorted((ROOT / "models").rglob("*.sql"), key=lambda p: p.stem)]


def cases(faults=None):
    """Every model as a test case, those of `faults` (KNOWN_FAULTS unless given) expected to
    fail."""
    return cases_of(unique_ids(), KNOWN_FAULTS if faults is None else faults)
