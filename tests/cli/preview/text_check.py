"""Preview, validate and describe judged by the warehouse itself. The models of the text corpus
(tests/cli/preview/text_corpus.py) are built by dbt, on DuckDB and on PostgreSQL (and, for those
with backslashes, on a PostgreSQL database whose string literals take backslash escapes); each is
then previewed, validated and described by the program, every node in one call of each command, and
every answer is held against what the warehouse gives when it is asked directly, with the SQL that
dbt compiled read byte for byte:

- preview: the rows the compiled SQL gives (the first 100, the preview's limit), with their column
  names in order and the kind of each value (text, number, boolean, null), or the warehouse's
  refusal, which the preview must report with the warehouse's own words;
- validate: whether the warehouse refuses to plan the compiled SQL (EXPLAIN), with its words;
- describe: the columns, names and types in order, that the warehouse's catalog lists for the
  relation that dbt built for the model (its database, schema and name as dbt holds them), or, when
  dbt could not build it, a refusal.

What the warehouse gives is read before the program runs, and the warehouse file of DuckDB is
closed meanwhile, so that nothing holds it while dbt writes."""

import json
import math
import shutil
from dataclasses import dataclass
from decimal import Decimal
from pathlib import Path

import pytest

from tests.cli.preview import text_corpus
from tests.dbt_runs import starts_dbt
from tests.helpers import VENV_BIN, cli_env, project_options, run_cli, run_program
from tests.postgres_server import pg_database

PROJECT = "text_corpus"
# The preview's row limit: the first rows the warehouse gives are compared.
LIMIT = 100

DUCKDB_PROFILE = f"""\
{PROJECT}:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {PROJECT}.duckdb
      threads: 4
"""

POSTGRES_PROFILE = f"""\
{PROJECT}:
  target: dev
  outputs:
    dev:
      type: postgres
      host: "{{{{ env_var('KESTROVAN_PG_HOST') }}}}"
      port: "{{{{ env_var('KESTROVAN_PG_PORT') | as_number }}}}"
      user: "{{{{ env_var('KESTROVAN_PG_USER') }}}}"
      password: "{{{{ env_var('KESTROVAN_PG_PASSWORD') }}}}"
      dbname: "{{{{ env_var('KESTROVAN_PG_DBNAME') }}}}"
      schema: corpus
      threads: 4
"""


def unique_id(name):
    return f"model.{PROJECT}.{name}"


def write_project(root, warehouse):
    """The corpus's models of a warehouse as a dbt project in root, each file byte for byte."""
    root = Path(root)
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        f"name: {PROJECT}\nprofile: {PROJECT}\nconfig-version: 2\n"
        f"models:\n  {PROJECT}:\n    +materialized: table\n"
    )
    profile = DUCKDB_PROFILE if warehouse == "duckdb" else POSTGRES_PROFILE
    (root / "profiles.yml").write_text(profile)
    for name in text_corpus.models_of(warehouse):
        text, _ = text_corpus.MODELS[name]
        (root / "models" / f"{name}.sql").write_bytes(text.encode("utf-8"))
    return root


def build(root, env):
    """dbt run of every model; those the warehouse refuses fail and stay unbuilt."""
    run_program(
        [str(VENV_BIN / "dbt"), "run", "--profiles-dir", str(root)],
        cwd=root,
        env=cli_env(env),
        timeout=900,
    )
    manifest = json.loads((root / "target" / "manifest.json").read_bytes())
    return {
        node_id: node
        for node_id, node in manifest["nodes"].items()
        if node["resource_type"] == "model"
    }


def compiled_sql(root, node):
    """The SQL that dbt compiled for a model, as it wrote it."""
    path = root / "target" / "compiled" / PROJECT / node["original_file_path"]
    return path.read_bytes().decode("utf-8")


# --- what the warehouse gives ---------------------------------------------------------------------


def canonical(value):
    """A value by kind, numbers of every type alike (dbt writes them all as JSON numbers)."""
    if value is None:
        return ("null",)
    if isinstance(value, bool):
        return ("boolean", value)
    if isinstance(value, int | float | Decimal):
        number = float(value)
        return ("number", "nan" if math.isnan(number) else number)
    if isinstance(value, str):
        return ("text", value)
    return ("other", str(value))


def gist(message):
    """The first line of a warehouse's error, without the place it points at: the program quotes
    it from a query of its own around the model's SQL."""
    line = message.strip().splitlines()[0] if message.strip() else ""
    for mark in (" at or near ", " at character ", " at end of input"):
        line = line.split(mark)[0]
    return line.strip() or message.strip()


@dataclass
class Truth:
    """What the warehouse gives for one model."""

    names: list | None  # the result's column names, in order
    rows: list | None  # the first LIMIT rows, each a list of canonical values
    run_error: str | None  # its refusal to run the SQL
    plan_error: str | None  # its refusal to plan it
    columns: list | None  # (name, type) of the built relation; None when there is none


class DuckDBWarehouse:
    def __init__(self, root):
        import duckdb

        self.error = duckdb.Error
        self.con = duckdb.connect(str(root / f"{PROJECT}.duckdb"), read_only=True)

    def run(self, sql):
        result = self.con.execute(sql)
        return [d[0] for d in result.description], result.fetchmany(LIMIT)

    def plan(self, sql):
        self.con.execute("EXPLAIN " + sql).fetchall()

    def columns(self, node):
        return self.con.execute(
            "select column_name, data_type from duckdb_columns() where database_name = $1 "
            "and schema_name = $2 and table_name = $3 order by column_index",
            [node["database"], node["schema"], node["alias"]],
        ).fetchall()

    def close(self):
        self.con.close()


class PostgresWarehouse:
    def __init__(self, facts):
        import psycopg2

        self.error = psycopg2.Error
        self.con = psycopg2.connect(**facts)
        self.con.autocommit = True

    def run(self, sql):
        with self.con.cursor() as cursor:
            cursor.execute(sql)
            return [d[0] for d in cursor.description], cursor.fetchmany(LIMIT)

    def plan(self, sql):
        with self.con.cursor() as cursor:
            cursor.execute("EXPLAIN " + sql)

    def columns(self, node):
        with self.con.cursor() as cursor:
            cursor.execute(
                "select column_name, data_type from information_schema.columns "
                "where table_schema = %s and table_name = %s order by ordinal_position",
                (node["schema"], node["alias"]),
            )
            return cursor.fetchall()

    def close(self):
        self.con.close()


def truth_of(warehouse, sql, node):
    names = rows = run_error = plan_error = None
    try:
        names, fetched = warehouse.run(sql)
        rows = [[canonical(v) for v in row] for row in fetched]
    except warehouse.error as e:
        run_error = str(e)
    try:
        warehouse.plan(sql)
    except warehouse.error as e:
        plan_error = str(e)
    columns = [tuple(c) for c in warehouse.columns(node)] or None
    return Truth(names, rows, run_error, plan_error, columns)


# --- the judges -----------------------------------------------------------------------------------


def messages(entry):
    return [record["msg"] for record in entry["errors"]]


def refusal_findings(entry, error, what):
    """Findings on an answer of the program where the warehouse gives `error` (None: it accepts)."""
    said = messages(entry)
    if error is None:
        return [f"{what} refused, but the warehouse takes it: {said}"] if said else []
    if not said:
        return [f"{what} given, but the warehouse refuses it: {gist(error)}"]
    if not any(gist(error) in message for message in said):
        return [f"{what} refused in other words than the warehouse's {gist(error)!r}: {said}"]
    return []


def preview_findings(entry, truth):
    """What a preview answer gets wrong, as the warehouse sees it; [] when nothing."""
    found = refusal_findings(entry, truth.run_error, "preview")
    if found or truth.run_error is not None:
        return found
    if entry["preview"] is None:
        return ["no rows and no refusal"]
    rows = json.loads(entry["preview"], object_pairs_hook=list)
    if len(rows) != len(truth.rows):
        found.append(f"{len(rows)} rows where the warehouse gives {len(truth.rows)}")
    for index, (row, expected) in enumerate(zip(rows, truth.rows, strict=False)):
        names = [name for name, _ in row]
        if names != truth.names:
            found.append(f"row {index}: columns {names!r}, the warehouse's {truth.names!r}")
        values = [canonical(value) for _, value in row]
        if values != expected:
            found.append(f"row {index}: values {values!r}, the warehouse's {expected!r}")
    return found


def validate_findings(entry, truth):
    return refusal_findings(entry, truth.plan_error, "validation")


def describe_findings(entry, truth):
    said = messages(entry)
    if truth.columns is None:
        return [] if said else [f"columns {entry['column_dict']!r} of a relation dbt never built"]
    if said or entry["column_dict"] is None:
        return [f"no columns, but the warehouse lists {truth.columns!r}: {said}"]
    columns = [(c["name"], c["type"]) for c in entry["column_dict"]]
    if columns != truth.columns:
        return [f"columns {columns!r} where the warehouse lists {truth.columns!r}"]
    return []


JUDGES = {"preview": preview_findings, "validate": validate_findings, "describe": describe_findings}


def made_up_refusal(entry):
    """An answer of any command changed into a refusal in words of its own."""
    error = {"node_id": "n", "type": "DatabaseError", "msg": "made up", "dialect": "duckdb"}
    return {**entry, "errors": [error]}


# --- the corpus built on one warehouse, and the program's answers ---------------------------------


class TextCheck:
    """The corpus of one warehouse, built; what the warehouse gives for each model; and the
    program's answer of each command for every model, asked for once, when first needed."""

    def __init__(self, root, warehouse, env, open_warehouse):
        self.root = write_project(root, warehouse)
        self.dialect = "duckdb" if warehouse == "duckdb" else "postgres"
        self.env = env
        self.nodes = build(self.root, env)
        self.names = sorted(node["name"] for node in self.nodes.values())
        connection = open_warehouse()
        try:
            self.truths = {
                node["name"]: truth_of(connection, compiled_sql(self.root, node), node)
                for node in self.nodes.values()
            }
        finally:
            connection.close()
        self.answered = {}

    def ask(self, command, *options):
        """The program's answer of `command` for every model, by model name."""
        ids = [unique_id(name) for name in self.names]
        done = run_cli(
            command,
            *ids,
            *project_options(self.root, dialect=self.dialect),
            *options,
            cwd=self.root,
            env=self.env,
            timeout=1800,
        )
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-4000:]
        answer = json.loads(done.stdout)
        assert answer["success"], answer["stderr"]
        return dict(zip(self.names, answer["stdout"], strict=True))

    def answers(self, command):
        if command not in self.answered:
            options = ("--no-update",) if command == "describe" else ()
            self.answered[command] = self.ask(command, *options)
        return self.answered[command]

    def findings(self, command, name):
        return JUDGES[command](self.answers(command)[name], self.truths[name])

    def findings_changed(self, command, name, change):
        """The findings on the program's answer for a model as it stands, and once `change` (a
        function of the answer) has made it wrong on purpose."""
        answer = self.answers(command)[name]
        judge = JUDGES[command]
        return judge(answer, self.truths[name]), judge(change(answer), self.truths[name])


@pytest.fixture(scope="session")
@starts_dbt
def text_check_duckdb(tmp_path_factory):
    root = tmp_path_factory.mktemp("text_duckdb") / PROJECT
    return TextCheck(root, "duckdb", {}, lambda: DuckDBWarehouse(root))


def postgres_check(postgres, tmp_path_factory, warehouse, settings=()):
    with pg_database(postgres) as facts:
        import psycopg2

        owner = psycopg2.connect(**facts)
        owner.autocommit = True
        with owner.cursor() as cursor:
            for setting in settings:
                cursor.execute(f"alter database {facts['dbname']} set {setting}")
        owner.close()
        env = {f"KESTROVAN_PG_{key.upper()}": str(value) for key, value in facts.items()}
        root = tmp_path_factory.mktemp(f"text_{warehouse}") / PROJECT
        yield TextCheck(root, warehouse, env, lambda: PostgresWarehouse(facts))
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
@starts_dbt
def text_check_postgres(postgres, tmp_path_factory):
    yield from postgres_check(postgres, tmp_path_factory, "postgres")


@pytest.fixture(scope="session")
@starts_dbt
def text_check_postgres_legacy(postgres, tmp_path_factory):
    """On a database whose string literals take backslash escapes, as before PostgreSQL 9.1."""
    yield from postgres_check(
        postgres,
        tmp_path_factory,
        "postgres_legacy",
        ("standard_conforming_strings = off", "escape_string_warning = off"),
    )


@pytest.fixture
def text_check(request):
    """The corpus check of the warehouse a test case names (its first parameter)."""
    warehouse = request.node.callspec.params["warehouse"]
    return request.getfixturevalue(f"text_check_{warehouse}")
