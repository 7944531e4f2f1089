"""The lineage_pivot_star project: PIVOT (standard and DuckDB's statement), star modifiers and
stars that cannot be expanded."""

P = "model.lineage_pivot_star."
STG = P + "stg_payments."


def records_of(errors, node_id):
    return [(e.to_dict()["type"], e.to_dict()["msg"]) for e in errors if e.node_id == node_id]
