"""The lineage_nested project: set operations nested in subqueries and lateral subqueries."""

from tests.cli.lineage.parse_projects import links_into

P = "model.lineage_nested."
EVENTS = P + "stg_events."
CUSTOMERS = P + "customers."


def into(links, model):
    """The links into one model's columns: (column read, column of the model) -> kinds."""
    return links_into(links, P + model + ".")


def columns_of(graph, model):
    prefix = P + model + "."
    return {node["id"][len(prefix) :] for node in graph["nodes"] if node["id"].startswith(prefix)}


def records_of(errors, model):
    return [e.to_dict() for e in errors if e.node_id == P + model]
