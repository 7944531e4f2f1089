"""Projects for the SQL-analysis tests: copies of the hand-made warehouse fixtures (artifacts
only, no warehouse) and of the example shop built with dbt-duckdb."""

import json
import shutil
import subprocess
from pathlib import Path

import duckdb

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.project import DBTProject
from tests.helpers import EXAMPLES, FIXTURES, VENV_BIN, cli_env, copy_project


def copy_fixture(tmp_path, dialect):
    """A private copy of tests/fixtures/lineage_<dialect>; its root."""
    name = f"lineage_{dialect}"
    return Path(shutil.copytree(FIXTURES / name, Path(tmp_path) / name))


def edit_json(path, change):
    """Load a JSON artifact, let change(data) edit it in place, write it back."""
    path = Path(path)
    data = json.loads(path.read_text())
    change(data)
    path.write_text(json.dumps(data, indent=2))


def name_columns(model, names):
    """A catalog edit: the model's columns are `names` (name -> position), in that order."""

    def change(catalog):
        catalog["nodes"][model]["columns"] = {
            name: {"type": "integer", "index": index, "name": name, "comment": None}
            for name, index in names.items()
        }

    return change


def refuse_dbt(project):
    """Make every dbt run of the project fail the test: the artifacts must be enough."""

    def refuse(*args, **kwargs):
        raise AssertionError(f"dbt was run: {args} {kwargs}")

    for name in ("dbt_compile", "dbt_parse", "dbt_docs_generate", "generate_run_sql_files"):
        setattr(project, name, refuse)
    return project


def open_project(root, dialect, allow_dbt=False):
    """A DBTProject on a project folder with its manifest and catalog loaded."""
    root = Path(root)
    project = DBTProject(
        dbt_root_path=str(root),
        dialect=DBTDialect(dialect),
        version=DBTVersion.v1_8,
        target_path=str(root / "target"),
        manifest_req=True,
        catalog_req=True,
    )
    return project if allow_dbt else refuse_dbt(project)


def fixture_project(tmp_path, dialect, manifest=None, catalog=None, drop_compiled=()):
    """A copy of a warehouse fixture opened as a project.

    manifest / catalog: functions that edit the loaded artifact before the project reads it;
    drop_compiled: original file paths whose compiled SQL is removed."""
    root = copy_fixture(tmp_path, dialect)
    target = root / "target"
    if manifest:
        edit_json(target / "manifest.json", manifest)
    if catalog:
        edit_json(target / "catalog.json", catalog)
    package = json.loads((target / "manifest.json").read_text())["metadata"]["project_name"]
    for path in drop_compiled:
        (target / "compiled" / package / path).unlink()
    return open_project(root, dialect)


def open_built(root, dialect=DBTDialect.DUCKDB):
    """A DBTProject on a built project (DuckDB unless `dialect` says otherwise) whose profiles.yml
    lies in the project."""
    root = Path(root)
    return DBTProject(
        dbt_root_path=str(root),
        dialect=dialect,
        version=DBTVersion.v1_8,
        target_path=str(root / "target"),
        dbt_profiles_dir=str(root),
        manifest_req=True,
        catalog_req=True,
    )


def build_shop(dest_dir):
    """The example shop copied into dest_dir and built with dbt-duckdb, its catalog generated."""
    return build_project(EXAMPLES / "shop", dest_dir)


def build_project(source, dest_dir, after_build=(), exclude=None, env=None, before_build=()):
    """A dbt project copied into dest_dir, its packages installed, built (but for the nodes that
    the selector `exclude` names: models the warehouse refuses), its catalog generated;
    `before_build`, `after_build`: dbt commands (lists of arguments) run before the build and
    between it and the catalog; `env`: variables that its profile reads."""
    root = copy_project(source, dest_dir)
    deps = [["deps"]] if (root / "packages.yml").exists() else []
    build = ["build", "--exclude", exclude] if exclude else ["build"]
    for command in (*deps, *before_build, build, *after_build, ["docs", "generate"]):
        done = subprocess.run(
            [str(VENV_BIN / "dbt"), *command, "--profiles-dir", str(root)],
            cwd=root,
            env=cli_env(env),
            capture_output=True,
            text=True,
            timeout=600,
        )
        assert done.returncode == 0, done.stdout + done.stderr
    return root


def links_of(graph):
    """A column graph's links: (column read, column computed) -> set of kinds."""
    return {(link["source"], link["target"]): set(link["ntype"]) for link in graph["links"]}


def links_into(links, prefix):
    """The links into the columns whose names begin with prefix, the prefix left out of them."""
    return {
        (source, target[len(prefix) :]): kinds
        for (source, target), kinds in links.items()
        if target.startswith(prefix)
    }


def expand_links(expected, aliases):
    """{column: {"O.status": "kinds"}} -> {(parent column, column): set of kinds}, where "O"
    stands for the prefix aliases["O"] of the parent's name."""
    out = {}
    for column, parents in expected.items():
        for parent, kinds in parents.items():
            table, name = parent.split(".")
            out[(aliases[table] + name, column)] = set(kinds.split())
    return out


def columns_under(graph, prefix):
    """The names of the graph's nodes that begin with prefix, the prefix left out."""
    return {node["id"][len(prefix) :] for node in graph["nodes"] if node["id"].startswith(prefix)}


def table_columns(database, table):
    """The columns of a table as DuckDB built it in the database file."""
    with duckdb.connect(str(database), read_only=True) as con:
        return {
            row[0]
            for row in con.execute(
                "select column_name from information_schema.columns where table_name = ?", [table]
            ).fetchall()
        }


def records_for(errors, node_id):
    """The problem records of one node, in their JSON form."""
    return [e.to_dict() for e in errors if e.node_id == node_id]


def model_helpers(prefix, aliases):
    """expand(expected) and columns_of(graph, model) for a built project whose models' ids begin
    with `prefix`, `aliases` naming the prefixes of its parents' columns by a letter (expand_links,
    columns_under)."""

    def expand(expected):
        return expand_links(expected, aliases)

    def columns_of(graph, model):
        return columns_under(graph, prefix + model + ".")

    return expand, columns_of


def as_answered(name):
    """A built column's name as the answer writes it: in lower case, but for a name that DuckDB
    gives an expression the SQL leaves unnamed (one that holds a bracket, a quote, a blank or an
    operator), which keeps the warehouse's spelling."""
    return name if any(c in name for c in "()'* +-/:<>=") else name.lower()


def built_model_helpers(prefix, database):
    """table_columns(root, model): the columns of the table DuckDB built in `database` under the
    project root, as the answer writes names (`as_answered`); records_of(errors, model): the type
    and message of each problem record of the model whose id is `prefix` + model."""

    def table_columns_of(root, model):
        return {as_answered(name) for name in table_columns(Path(root) / database, model)}

    def records_of(errors, model):
        return [(e.type.value, e.msg) for e in errors if e.node_id == prefix + model]

    return table_columns_of, records_of


def answer_assertion(prefix, database, aliases):
    """assert_the_answer(root, answer, model, expected) for a built project whose models' ids begin
    with `prefix`: the links into the model's columns are `expected` ({column: {"O.status":
    "kinds"}}, `aliases` naming the prefixes of the parents' names by a letter), its nodes are the
    columns of the table DuckDB built in `database` under the project root, and it has no record."""
    expand, columns_of = model_helpers(prefix, aliases)
    table_columns_of, records_of = built_model_helpers(prefix, database)

    def assert_the_answer(root, answer, model, expected):
        col, _, errors, _ = answer
        assert links_into(links_of(col), prefix + model + ".") == expand(expected)
        assert columns_of(col, model) == table_columns_of(root, model)
        assert records_of(errors, model) == []

    return assert_the_answer
