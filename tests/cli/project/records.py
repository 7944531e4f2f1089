"""What the tests of the project record share: a record made on a folder, the message of the plain
Exception its errors raise, artifact documents written into a target directory and how each
artifact is loaded, a stand-in for dbt's in-process runner, the command line of a sub-command on a
project, and work started in several threads at once."""

import os
import sys

from kestrovan.cli.project import DBTProject
from tests.helpers import project_options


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


class FakeRunner:
    """Stands in for dbt's dbtRunner: records what the run sees and prints to both streams."""

    seen = []
    raise_error = None  # an exception to raise from the run

    def __init__(self, manifest=None, callbacks=None):
        self.manifest = manifest

    def invoke(self, args, **kwargs):
        FakeRunner.seen.append(
            {
                "args": list(args),
                "kwargs": kwargs,
                "manifest": self.manifest,
                "cwd": os.getcwd(),
                "profiles": os.environ.get("DBT_PROFILES_DIR"),
                "target": os.environ.get("DBT_TARGET_PATH"),
                "argv": list(sys.argv),
            }
        )
        print("hello from dbt")
        print("a warning", file=sys.stderr)
        if FakeRunner.raise_error is not None:
            raise FakeRunner.raise_error

        class Result:
            success = True
            result = "the-result"

        return Result()


def project_args(command, root, *extra):
    return (
        command,
        *project_options(root),
        *extra,
    )


def in_thread(call, failures):
    import threading

    def run():
        try:
            call()
        except BaseException as e:  # reported by the test
            failures.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    return thread


THREADS, ROUNDS = 8, 50

# Long enough, with comments, lists and nested mappings, for a parser shared between threads to be
# caught half-way through it.
PROJECT_YML = """\
# The shop's project file.
name: shop
version: "1.0.0"
config-version: 2
profile: {profile}

model-paths: ["models"]
seed-paths:
  - seeds
macro-paths: [macros, more_macros]   # the first is the default
target-path: build_{n}
models:
  shop:
    +materialized: view
    marts:
      +materialized: table
      +tags: [daily, "finance"]
"""


def all_at_once(work):
    """work(n) in THREADS threads started together; the errors they raised."""
    import threading

    start = threading.Barrier(THREADS)
    failures = []

    def run(n):
        start.wait()
        work(n)

    threads = [in_thread(lambda n=n: run(n), failures) for n in range(THREADS)]
    for thread in threads:
        thread.join(600)
        assert not thread.is_alive()
    return failures


# Each artifact: how it is loaded, the member holding its path, its top-level key and the
# operation that builds it (none for run results).
DAMAGED_ARTIFACTS = {
    "manifest": (lambda p: p.mount_manifest(), "manifest_path", "nodes", "dbt_parse"),
    "catalog": (lambda p: p.mount_catalog(), "catalog_path", "nodes", "dbt_docs_generate"),
    "run results": (lambda p: p.get_run_results(), "run_results_path", "results", None),
}
