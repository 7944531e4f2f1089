"""The lineage_kinds project: a model for each clause that gives an edge kind, and every link into
those models when no filter is given."""

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import open_built

P = "model.lineage_kinds."
BASE = P + "base."
LABELS = "seed.lineage_kinds.raw_labels."
DIRECT_MODELS = ["m_filter", "m_group", "m_qualify", "m_join", "m_window", "m_items"]

# Every link into the directly analysed models with no filter: (upstream, downstream) -> kinds.
FULL = {
    (BASE + "id", P + "m_filter.id"): {"as_is"},
    (BASE + "amount", P + "m_filter.amount"): {"as_is"},
    (BASE + "flag", P + "m_filter.id"): {"filter"},
    (BASE + "flag", P + "m_filter.amount"): {"filter"},
    (BASE + "grp", P + "m_group.grp"): {"as_is", "group_by"},
    (BASE + "grp", P + "m_group.total"): {"group_by"},
    (BASE + "amount", P + "m_group.total"): {"transform"},
    (BASE + "price", P + "m_group.grp"): {"having"},
    (BASE + "price", P + "m_group.total"): {"having"},
    (BASE + "id", P + "m_qualify.id"): {"as_is"},
    (BASE + "label", P + "m_qualify.label"): {"as_is"},
    (BASE + "grp", P + "m_qualify.id"): {"qualify"},
    (BASE + "ts", P + "m_qualify.id"): {"qualify"},
    (BASE + "grp", P + "m_qualify.label"): {"qualify"},
    (BASE + "ts", P + "m_qualify.label"): {"qualify"},
    (BASE + "id", P + "m_join.id"): {"as_is", "join_key"},
    (LABELS + "item_id", P + "m_join.id"): {"join_key"},
    (BASE + "id", P + "m_join.label_text"): {"join_key"},
    (LABELS + "item_id", P + "m_join.label_text"): {"join_key"},
    (LABELS + "label", P + "m_join.label_text"): {"as_is"},
    (BASE + "id", P + "m_window.id"): {"as_is"},
    # The partition and order columns come from the named window.
    (BASE + "amount", P + "m_window.running"): {"transform"},
    (BASE + "grp", P + "m_window.running"): {"transform"},
    (BASE + "ts", P + "m_window.running"): {"transform"},
    (BASE + "id", P + "m_items.id"): {"as_is", "join_key"},
    (BASE + "amount", P + "m_items.amount_int"): {"transform"},
    (BASE + "price", P + "m_items.price_plus"): {"transform"},
    (BASE + "label", P + "m_items.label_or_grp"): {"transform"},
    (BASE + "grp", P + "m_items.label_or_grp"): {"transform"},
    (P + "odd_names.sum(x)", P + "m_items.odd_amount"): {"transform"},
    **{
        (up, P + "m_items." + col): {"join_key"}
        for up in (BASE + "id", P + "odd_names.id")
        for col in ("amount_int", "price_plus", "label_or_grp", "odd_amount")
    },
    (P + "odd_names.id", P + "m_items.id"): {"join_key"},
}


def open_project(root):
    return open_built(root)


def lineage(root, ids, *args):
    return get_lineage(open_project(root), ids, *args)


def links_of(graph):
    out = {}
    for link in graph["links"]:
        key = (link["source"], link["target"])
        assert key not in out
        assert len(link["ntype"]) == len(set(link["ntype"]))
        out[key] = set(link["ntype"])
    return out


def nodes_of(graph):
    return {node["id"] for node in graph["nodes"]}


def into(links, models):
    prefixes = tuple(P + m + "." for m in models)
    return {k: v for k, v in links.items() if k[1].startswith(prefixes)}
