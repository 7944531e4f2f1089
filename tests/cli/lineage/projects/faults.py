"""The lineage_faults project: model shapes that used to give wrong, missing or unstable answers."""

from tests.cli.lineage.parse_projects import open_built

P = "model.lineage_faults."
EVENTS = P + "events."
MODELS = ["reused_alias", "date_window", "previous_best", "via_ephemeral"]


def open_project(root):
    return open_built(root)


def links_of(graph):
    return {(link["source"], link["target"]): set(link["ntype"]) for link in graph["links"]}
