"""Projects the warehouse tests run against.

- The example shop, built once per test module with dbt-duckdb (plus two models of its own) and
  copied per test, DuckDB file and target directory included.
- The pg_tiny fixture with a few more models, built once per test module in a database of its
  own on the session's PostgreSQL server.
- Stand-ins for the warehouses no test can reach (Snowflake, Databricks, Redshift, BigQuery): a
  project record whose dbt run answers with a recorded result, a `dbt` program that does the same
  for the child-process runs of dbt before 1.5, and a BigQuery client object.
- The preview, describe and validate drivers' per-node workers replaced by recorders.
"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import jinja2
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from tests.dbt_runs import starts_dbt
from tests.helpers import (
    DBT14_BIN,
    EXAMPLES,
    FIXTURES,
    VENV_BIN,
    cli_env,
    copy_project,
    project_options,
)
from tests.postgres_server import pg_database

# --- the shop on DuckDB --------------------------------------------------------------------------

SHOP_MODELS = {
    # Jinja delimiters that reach the compiled SQL: in string literals, one holding "endraw",
    # and in a comment.
    "models/marts/jinja_text.sql": (
        "select {% raw %}'{{ not jinja }}'{% endraw %} as braces,\n"
        "       {% raw %}'{% if x %}'{% endraw %} as block,\n"
        "       {% raw %}'{# kept #}'{% endraw %} as hash,\n"
        "       '{{ \"{% endraw %}\" }}' as endraw_text\n"
        "-- {% raw %}{{ in a comment }}{% endraw %}\n"
    ),
    # Unqualified columns of a join: resolvable only while the catalog knows both inputs.
    "models/marts/ambiguous.sql": (
        "select order_id, first_name\n"
        "from {{ ref('stg_orders') }} as o\n"
        "join {{ ref('stg_customers') }} as c on o.customer_id = c.customer_id\n"
    ),
}

JINJA_TEXT_ROW = {
    "braces": "{{ not jinja }}",
    "block": "{% if x %}",
    "hash": "{# kept #}",
    "endraw_text": "{% endraw %}",
}


def run_dbt(root, *args, env=None, bin_dir=VENV_BIN):
    """The venv's dbt (or the one in bin_dir) in a project folder, which must succeed; the
    finished process."""
    done = subprocess.run(
        [str(bin_dir / "dbt"), *args, "--profiles-dir", str(root)],
        cwd=root,
        env=cli_env(env),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return done


def build_shop(dest):
    """The shop with its extra models, built and documented (catalog.json) in dest."""
    root = copy_project(EXAMPLES / "shop", dest)
    for rel, text in SHOP_MODELS.items():
        (root / rel).write_text(text)
    run_dbt(root, "build")
    run_dbt(root, "docs", "generate")
    return root


def copy_built(source, tmp_path, name=None):
    """A private copy of a built project, with its warehouse file and artifacts."""
    dest = Path(tmp_path) / (name or Path(source).name)
    shutil.copytree(source, dest, ignore=shutil.ignore_patterns("logs"))
    return dest


@pytest.fixture(scope="module")
@starts_dbt
def built_shop(tmp_path_factory):
    return build_shop(tmp_path_factory.mktemp("built"))


@pytest.fixture
def shop(built_shop, tmp_path, clean_env):
    return copy_built(built_shop, tmp_path)


def shop_args(root, *extra):
    return (
        *project_options(root),
        *extra,
    )


def compiled_file(root, node_id):
    """The compiled-SQL file of a model of a built project."""
    manifest = json.loads((Path(root) / "target" / "manifest.json").read_text())
    node = manifest["nodes"][node_id]
    package = node_id.split(".")[1]
    return Path(root) / "target" / "compiled" / package / node["original_file_path"]


def edit_json(path, change):
    path = Path(path)
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data))


def leftovers(root):
    """Temporary macro files (with their owners' marks and half-written copies) anywhere in a
    project and result files in its target directory."""
    root = Path(root)
    found = [
        *root.rglob("*.kestrovan.sql"),
        *root.rglob(".*.kestrovan.sql.owner"),
        *root.rglob(".*.kestrovan.sql.writing*"),
    ]
    target = root / "target"
    if target.is_dir():
        found += [
            path
            for path in target.iterdir()
            if re.fullmatch(r"(preview|test)_\d+\.json", path.name)
        ]
    return sorted(str(path.relative_to(root)) for path in found)


# --- the shop on dbt 1.4 --------------------------------------------------------------------------
# dbt before 1.5 runs only as the `dbt` child found on the search path: the 1.4 environment the
# set-up makes (with Python 3.11) comes first there. Without it these tests are skipped.


def dbt14_env():
    return {"PATH": os.pathsep.join([str(DBT14_BIN), cli_env()["PATH"]])}


@pytest.fixture(scope="module")
@starts_dbt
def built_shop_14(tmp_path_factory):
    """The example shop built and documented by dbt 1.4."""
    if not (DBT14_BIN / "dbt").exists():
        pytest.skip("the dbt 1.4 environment is missing")
    root = copy_project(EXAMPLES / "shop", tmp_path_factory.mktemp("built14"))
    run_dbt(root, "build", bin_dir=DBT14_BIN)
    run_dbt(root, "docs", "generate", bin_dir=DBT14_BIN)
    return root


@pytest.fixture
def shop14(built_shop_14, tmp_path, clean_env):
    return copy_built(built_shop_14, tmp_path)


def shop14_args(root, *extra):
    return (*project_options(root, version="1.4"), *extra)


# --- pg_tiny on PostgreSQL -----------------------------------------------------------------------

PG_MODELS = {
    "letters.sql": "select chr(96 + n) as letter from {{ ref('numbers') }}\n",
    "squares.sql": "select n, n * n as square from {{ ref('numbers') }}\n",
    # A table name holding a single quote, and a column name that needs quoting.
    "quoted.sql": (
        '{{ config(alias="it\'s") }}\n'
        "select n as \"Mixed Case\", n::text as label from {{ ref('numbers') }}\n"
    ),
    "braces.sql": (
        "select {% raw %}'{{ x }} {% y %} {# z #}'{% endraw %} as braces, n\n"
        "from {{ ref('numbers') }}\n"
    ),
}


def pg_env_of(facts):
    """The variables the pg_tiny profile renders, for a database's connection facts."""
    return {f"KESTROVAN_PG_{key.upper()}": str(value) for key, value in facts.items()}


def pg_query(facts, sql, params=None):
    import psycopg2

    conn = psycopg2.connect(**facts)
    try:
        with conn, conn.cursor() as cursor:
            cursor.execute(sql, params)
            return cursor.fetchall() if cursor.description else None
    finally:
        conn.close()


def pg_schemas(facts):
    rows = pg_query(facts, "select schema_name from information_schema.schemata")
    return {row[0] for row in rows}


def pg_project_files(dest):
    """pg_tiny and the extra models in dest; the project root."""
    root = Path(dest) / "pg_tiny"
    shutil.copytree(FIXTURES / "pg_tiny", root)
    for name, text in PG_MODELS.items():
        (root / "models" / name).write_text(text)
    return root


@pytest.fixture(scope="module")
@starts_dbt
def pg_built(postgres, tmp_path_factory):
    """pg_tiny built once for the module: SimpleNamespace(root, facts, env).

    The connection variables stay set while the module's tests run."""
    with pg_database(postgres) as facts, pytest.MonkeyPatch.context() as patch:
        env = pg_env_of(facts)
        for key, value in env.items():
            patch.setenv(key, value)
        root = pg_project_files(tmp_path_factory.mktemp("pg"))
        run_dbt(root, "build", env=env)
        yield SimpleNamespace(root=root, facts=facts, env=env)


@pytest.fixture
def pg_project(pg_built, tmp_path, clean_env):
    """A private copy of the built pg_tiny (same database); its root."""
    return copy_built(pg_built.root, tmp_path)


def pg_args(root, *extra):
    return (
        *project_options(root, dialect="postgres"),
        *extra,
    )


PG_NODES = [
    "model.pg_tiny.squares",
    "model.pg_tiny.numbers",
    "model.pg_tiny.quoted",
    "model.pg_tiny.letters",
    "model.pg_tiny.braces",
    "model.pg_tiny.big_numbers",
]


# --- any of them ---------------------------------------------------------------------------------


def built_project(request, warehouse):
    """A private copy of a built project: the shop on "duckdb" (dbt 1.8) or "duckdb-1.4", pg_tiny
    on "postgres". Returns (root, package name, command-line options, environment for run_cli)."""
    if warehouse == "postgres":
        root = request.getfixturevalue("pg_project")
        return root, "pg_tiny", pg_args(root), request.getfixturevalue("pg_built").env
    if warehouse == "duckdb-1.4":
        root = request.getfixturevalue("shop14")
        return root, "shop", shop14_args(root), dbt14_env()
    root = request.getfixturevalue("shop")
    return root, "shop", shop_args(root), None


# --- stand-ins for warehouses that are not reachable ---------------------------------------------


def saved_path(macro_text):
    """The result path a macro's to_json names, its Jinja string escapes undone; None if none."""
    found = re.search(r"to_json\('((?:[^'\\]|\\.)*)'\)", macro_text)
    return re.sub(r"\\(.)", r"\1", found.group(1)) if found else None


def unraw(text):
    """The text that Jinja renders of a raw block (or a run of them, with the expressions between
    them)."""
    assert text.startswith("{% raw %}") and text.endswith("{% endraw %}"), text
    return jinja2.Environment().from_string(text).render()


def query_of(macro_text):
    """The SQL a query macro hands to run_query, as Jinja renders it."""
    body = macro_text.split("{% set preview %}\n", 1)[1].split("\n{% endset %}", 1)[0]
    return unraw(body)


def relation_record(relation):
    """The manifest record of a node whose relation name dbt rendered as `relation`: its parts,
    read from a name whose parts hold no dot."""
    database, schema, alias = (part.strip('"`') for part in relation.split("."))
    return {"database": database, "schema": schema, "alias": alias, "relation_name": relation}


class StandInProject:
    """The members of a project record that the warehouse checks use; dbt never runs.

    Its manifest, unless one is given to it, holds a record for each node of `relations` (relation
    names with plain parts), of `records` (manifest records as dbt writes them) and of `compiled`.
    Each run-operation is recorded (command, macro file name and text, result path) and answered
    with `answer` written where the macro's to_json would write it: a text, None (no result
    file), or a function of the recorded run giving either. `output` is dbt's standard output."""

    max_threads = 4

    def __init__(
        self,
        root,
        dialect,
        *,
        relations=None,
        records=None,
        compiled=None,
        answer=None,
        output="",
        success=True,
        error="",
    ):
        root = Path(root)
        root.mkdir(parents=True, exist_ok=True)
        self.dbt_root_path = str(root)
        self.target_path = str(root / "target")
        self.manifest_path = str(root / "target" / "manifest.json")
        self.macro_path = str(root / "macros")
        self.dialect = DBTDialect(dialect)
        self.relations = dict(relations or {})
        self.records = dict(records or {})
        self.compiled = dict(compiled or {})
        self.answer = answer
        self.output = output
        self.success = success
        self.error = error
        self.runs = []
        self.mounts = []
        self.asked_sql = []

    def mount_manifest(self, read=True, force_read=False, force_run=False):
        self.mounts.append({"force_read": force_read, "force_run": force_run})

    @property
    def manifest(self):
        """The manifest given to the record, else one made of its nodes."""
        if "_manifest" in vars(self):
            return self._manifest
        nodes = {node_id: {} for node_id in self.compiled}
        nodes.update((i, relation_record(r)) for i, r in self.relations.items())
        nodes.update(self.records)
        return {"nodes": nodes, "sources": {}, "disabled": {}}

    @manifest.setter
    def manifest(self, manifest):
        self._manifest = manifest

    def get_relation_name(self, node_id):
        if node_id in self.relations:
            return self.relations[node_id]
        return self.records.get(node_id, {}).get("relation_name")

    def get_compiled_sql(self, node_id, **kwargs):
        self.asked_sql.append(node_id)
        return self.compiled.get(node_id)

    def run_dbt_command(self, command, cli_args=None, write_json=False, dbt_cache=False, **kwargs):
        # A relative macro directory lies under the project root.
        files = sorted(Path(self.dbt_root_path, self.macro_path).glob("*.kestrovan.sql"))
        assert len(files) == 1, files
        text = files[0].read_text()
        run = SimpleNamespace(
            command=list(command),
            file=files[0].name,
            text=text,
            save=saved_path(text),
            write_json=write_json,
            dbt_cache=dbt_cache,
        )
        self.runs.append(run)
        answer = self.answer(run) if callable(self.answer) else self.answer
        if answer is not None and run.save and run.save != "<save_path>":
            Path(run.save).write_text(answer)
        return (self.output, self.error, self.success)


def pool_set_up_probe(proj, node_id, sql, limit):
    """A preview worker that reports what its process had at its first task: how many of dbt's
    validation schemas were built and whether dbt's run-operation code was loaded (nothing in a
    worker builds or loads them before its first dbt run)."""
    import dbt.contracts.project as contracts

    from kestrovan.cli.preview.query import PreviewOutput

    return PreviewOutput(
        None,
        json.dumps(
            {
                "schemas": contracts.Project.json_schema.__func__.cache_info().currsize,
                "run_operation_loaded": "dbt.task.run_operation" in sys.modules,
            }
        ),
    )


STANDIN_DBT = r'''
"""A stand-in for the dbt program: records each call; a run-operation writes the recorded answer
for its macro (by name prefix) where the macro's to_json would write it."""
import json
import os
import pathlib
import re
import sys

args = sys.argv[1:]
answers = json.loads(pathlib.Path(os.environ["STANDIN_DBT_ANSWERS"]).read_text())
record = {"args": args}
if "run-operation" in args:
    name = args[args.index("run-operation") + 1]
    [macro] = [p for p in pathlib.Path.cwd().rglob("*.kestrovan.sql")
               if f"macro {name}()" in p.read_text()]
    text = macro.read_text()
    record["macro"] = text
    answer = answers.get(name.rsplit("_", 1)[0])
    if isinstance(answer, dict):
        answer = next((v for k, v in answer.items() if k in text), None)
    found = re.search(r"to_json\('((?:[^'\\]|\\.)*)'\)", text)
    if answer is not None and found and found.group(1) != "<save_path>":
        pathlib.Path(re.sub(r"\\(.)", r"\1", found.group(1))).write_text(answer)
with open(os.environ["STANDIN_DBT_LOG"], "a") as log:
    log.write(json.dumps(record) + "\n")
print(answers.get("output", "Running with dbt=1.4.9"))
'''


def standin_dbt(folder, answers):
    """A `dbt` program in folder/bin answering with `answers` ({macro prefix: text, or
    {text found in the macro: answer text}}, "output": dbt's output).

    Returns (environment for run_cli, path of the call log: one JSON line per call)."""
    folder = Path(folder)
    bin_dir = folder / "bin"
    bin_dir.mkdir(parents=True)
    script = folder / "standin_dbt.py"
    script.write_text(STANDIN_DBT)
    program = bin_dir / "dbt"
    program.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{script}' \"$@\"\n")
    program.chmod(program.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    answers_file = folder / "answers.json"
    answers_file.write_text(json.dumps(answers))
    log = folder / "calls.jsonl"
    log.touch()
    env = {
        "PATH": f"{bin_dir}:{cli_env()['PATH']}",
        "STANDIN_DBT_ANSWERS": str(answers_file),
        "STANDIN_DBT_LOG": str(log),
    }
    return env, log


def calls_of(log):
    return [json.loads(line) for line in Path(log).read_text().splitlines()]


def artifact_project(dest, dialect, nodes, name="wh"):
    """A project folder for a warehouse no test reaches: dbt_project.yml, a profile of that type,
    and a manifest with compiled files for `nodes` ({bare name: (relation name, compiled SQL)}).

    Returns the root."""
    root = Path(dest) / name
    (root / "models").mkdir(parents=True)
    (root / "macros").mkdir()
    (root / "dbt_project.yml").write_text(f"name: {name}\nprofile: {name}\n")
    (root / "profiles.yml").write_text(
        f"{name}:\n  target: dev\n  outputs:\n    dev:\n      type: {dialect}\n"
        f"      schema: dbt\n      threads: 1\n"
    )
    manifest_nodes = {}
    for bare, (relation, sql) in nodes.items():
        node_id = f"model.{name}.{bare}"
        manifest_nodes[node_id] = {
            "unique_id": node_id,
            "name": bare,
            "resource_type": "model",
            "original_file_path": f"models/{bare}.sql",
            **relation_record(relation),
        }
        (root / "models" / f"{bare}.sql").write_text(sql)
        compiled = root / "target" / "compiled" / name / "models" / f"{bare}.sql"
        compiled.parent.mkdir(parents=True, exist_ok=True)
        compiled.write_text(sql)
    manifest = {
        "metadata": {"project_name": name},
        "nodes": manifest_nodes,
        "sources": {},
        "parent_map": {key: [] for key in manifest_nodes},
        "child_map": {},
        "disabled": {},
    }
    (root / "target" / "manifest.json").write_text(json.dumps(manifest))
    return root


class StandInBigQuery:
    """What dbt's BigQuery connection hands out as its handle: `query` (dry runs) and
    `get_table`. Records every call."""

    def __init__(self, bytes_processed=0, tables=None, error=None):
        self.bytes_processed = bytes_processed
        self.tables = dict(tables or {})
        self.error = error
        self.queries = []
        self.table_paths = []

    def query(self, sql, job_config=None):
        self.queries.append((sql, job_config))
        if self.error is not None:
            raise self.error
        return SimpleNamespace(total_bytes_processed=self.bytes_processed)

    def get_table(self, path):
        from google.api_core.exceptions import NotFound

        self.table_paths.append(path)
        if path not in self.tables:
            raise NotFound(
                f"GET https://bigquery.googleapis.com/bigquery/v2/projects/p/datasets/d/tables/t"
                f"?prettyPrint=false: Not found: Table {path}"
            )
        fields = [SimpleNamespace(name=n, field_type=t) for n, t in self.tables[path]]
        return SimpleNamespace(schema=fields)


def hand_in_client(project, client):
    """Make the project's connection requests give `client` as the connection's handle.

    Returns the list that counts the requests."""
    opened = []

    def get_dbt_connection():
        opened.append(True)
        project.connection = SimpleNamespace(handle=client)

    project.get_dbt_connection = get_dbt_connection
    return opened


@pytest.fixture
def recorded_workers(monkeypatch):
    """The per-node workers replaced by recorders: {worker name: [node ids]}."""
    from kestrovan.cli.preview import describe as describe_module
    from kestrovan.cli.preview import query as query_module
    from kestrovan.cli.preview import validate as validate_module

    calls = {}

    def recorder(module, name, result):
        def worker(proj, node_id, *rest):
            calls.setdefault(name, []).append(node_id)
            return result()

        monkeypatch.setattr(module, name, worker)

    recorder(query_module, "query_preview", lambda: query_module.PreviewOutput(None, "[]"))
    recorder(
        validate_module,
        "get_validation_dialect",
        lambda: validate_module.ValidationOutput(None, None, None),
    )
    recorder(
        validate_module,
        "get_validation",
        lambda: validate_module.ValidationOutput(None, None, None),
    )
    recorder(
        describe_module,
        "describe",
        lambda: describe_module.DescribeOutput(None, [{"name": "id", "type": "INTEGER"}]),
    )
    return calls
