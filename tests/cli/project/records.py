"""What the tests of the project record share: a record made on a folder, the message of the plain
Exception its errors raise, and artifact documents written into a target directory."""

from kestrovan.cli.project import DBTProject


def new_project(root, version="1.8", dialect="duckdb", **kwargs):
    return DBTProject(dbt_root_path=str(root), dialect=dialect, version=version, **kwargs)


def raised_message(excinfo):
    # These errors are raised as plain Exception, not a subclass.
    assert type(excinfo.value) is Exception
    return str(excinfo.value)


CATALOG = {
    "metadata": {"dbt_version": "1.8.10"},
    "nodes": {
        "model.p.orders": {
            "unique_id": "model.p.orders",
            "columns": {"ID": {"type": "INTEGER", "index": 1, "name": "ID", "comment": None}},
        },
        "model.p.customers": {
            "unique_id": "model.p.customers",
            "columns": {"NAME": {"type": "TEXT", "index": 1, "name": "NAME", "comment": None}},
        },
    },
    "sources": {},
}


# --- relation names -------------------------------------------------------------------------------

RELATION_MANIFEST = {
    "nodes": {
        "model.p.orders": {
            "database": "analytics",
            "schema": "prod",
            "alias": None,
            "name": "orders",
            "relation_name": None,
        },
        "model.p.daily": {
            "database": "analytics",
            "schema": "prod",
            "alias": "daily_orders",
            "name": "daily",
            "relation_name": None,
        },
        "model.p.rendered": {
            "database": "x",
            "schema": "y",
            "name": "z",
            "relation_name": '"Analytics"."Prod"."Rendered"',
        },
        "model.p.no_schema": {
            "database": "analytics",
            "schema": None,
            "alias": "a",
            "name": "no_schema",
            "relation_name": None,
        },
        "model.p.no_database": {"schema": "prod", "name": "no_database"},
        "model.p.empty_alias": {
            "database": "",
            "schema": "prod",
            "alias": "",
            "name": "empty_alias",
        },
        "seed.p.raw": {
            "database": "analytics",
            "schema": "seeds",
            "alias": "raw",
            "name": "raw",
            "relation_name": None,
        },
        "snapshot.p.snap": {
            "database": "analytics",
            "schema": "snaps",
            "alias": None,
            "name": "snap",
        },
        "model.p.blank": {},
        # Only "sources" holds source records.
        "source.p.raw.orders": {"database": "wrong", "schema": "wrong", "name": "wrong"},
    },
    "sources": {
        "source.p.raw.orders": {
            "database": "lake",
            "schema": "raw",
            "name": "orders",
            "relation_name": None,
            "alias": None,
        },
        "model.p.orders": {"database": "wrong", "schema": "wrong", "name": "wrong"},
    },
    "disabled": {
        "model.p.off": [{"database": "analytics", "schema": "prod", "name": "off"}],
    },
    "parent_map": {},
}
