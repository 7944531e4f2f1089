"""Column listings of built models: the statement per warehouse and the reading of its answer,
BigQuery's table metadata, the describe driver with its catalog update, and the describe command
on DuckDB and PostgreSQL."""

import json
import os
import re
import stat

import pytest

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.preview.describe import (
    DescribeOutput,
    describe,
    describe_parallel,
    get_columns_dialect,
    process_describe_output,
)
from kestrovan.cli.project import DBTProject
from tests.cli.preview import text_corpus
from tests.cli.preview.text_check import made_up_refusal
from tests.cli.preview.warehouse_projects import (
    StandInProject,
    dbt14_env,
    edit_json,
    leftovers,
    pg_args,
    query_of,
    run_dbt,
    shop14_args,
    shop_args,
)
from tests.helpers import one_json_line, run_cli

NODE = "model.p.orders"
SILENT_LISTING = "The column listing gave no result and no message."


def rows_text(rows):
    return json.dumps(rows)


LISTINGS = [
    pytest.param(
        "snowflake",
        "ANALYTICS.DBT.ORDERS",
        "DESCRIBE TABLE ANALYTICS.DBT.ORDERS\n",
        [
            {"name": "ID", "type": "NUMBER(38,0)", "kind": "COLUMN", "null?": "Y"},
            {"name": "AMOUNT", "type": "FLOAT", "kind": "COLUMN", "null?": "Y"},
        ],
        [{"name": "ID", "type": "NUMBER(38,0)"}, {"name": "AMOUNT", "type": "FLOAT"}],
        id="snowflake",
    ),
    pytest.param(
        "databricks",
        "`cat`.`sch`.`orders`",
        "DESCRIBE TABLE `cat`.`sch`.`orders`\n",
        [
            {"col_name": "id", "data_type": "bigint", "comment": None},
            {"col_name": "amount", "data_type": "double", "comment": "paid"},
            {"col_name": "# Partition Information", "data_type": "", "comment": ""},
        ],
        [
            {"name": "id", "type": "bigint"},
            {"name": "amount", "type": "double"},
            {"name": "# Partition Information", "type": ""},
        ],
        id="databricks-extra-columns-dropped-pseudo-rows-kept",
    ),
    pytest.param(
        "duckdb",
        '"shop"."main"."orders"',
        'DESCRIBE TABLE "shop"."main"."orders"\n',
        [
            {"column_name": "id", "column_type": None, "null": "YES", "key": None},
            {"column_name": "amount", "column_type": "DOUBLE", "null": "YES", "key": None},
        ],
        [{"name": "id", "type": None}, {"name": "amount", "type": "DOUBLE"}],
        id="duckdb-type-without-value",
    ),
    pytest.param(
        "redshift",
        '"dev"."public"."orders"',
        'SHOW COLUMNS FROM TABLE "dev"."public"."orders"\n',
        [
            {
                "database_name": "dev",
                "schema_name": "public",
                "table_name": "orders",
                "column_name": "id",
                "ordinal_position": 1,
                "data_type": "integer",
            }
        ],
        [{"name": "id", "type": "integer"}],
        id="redshift",
    ),
    pytest.param(
        "postgres",
        '"db"."analytics"."orders"',
        "SELECT * FROM information_schema.columns WHERE table_schema = 'analytics'"
        " AND table_name = 'orders'\n",
        [
            {"table_catalog": "db", "column_name": "id", "data_type": "integer"},
            {"table_catalog": "db", "column_name": "note", "data_type": "text"},
        ],
        [{"name": "id", "type": "integer"}, {"name": "note", "type": "text"}],
        id="postgres-quoted-parts",
    ),
    pytest.param(
        "postgres",
        "db.o'k.it's",
        "SELECT * FROM information_schema.columns WHERE table_schema = 'o''k'"
        " AND table_name = 'it''s'\n",
        [{"column_name": "id", "data_type": "integer"}],
        [{"name": "id", "type": "integer"}],
        id="postgres-quotes-in-names-are-doubled",
    ),
]


@pytest.mark.parametrize("dialect, relation, statement, answer, entries", LISTINGS)
def test_statement_and_answer_per_warehouse(
    tmp_path, dialect, relation, statement, answer, entries
):
    project = StandInProject(
        tmp_path / "p",
        dialect,
        relations={NODE: relation},
        answer=rows_text(answer),
        output="dbt output",
    )

    assert get_columns_dialect(project, NODE) == ("dbt output", entries)
    assert describe(project, NODE).to_dict() == {"errors": [], "column_dict": entries}

    run = project.runs[0]
    assert query_of(run.text) == statement
    moment = re.fullmatch(r"describe_([1-9]\d*)", run.command[1]).group(1)
    assert run.command == ["run-operation", f"describe_{moment}"]
    assert run.file == f"describe_{moment}.kestrovan.sql"
    assert run.save == str(tmp_path / "p" / "target" / f"test_{moment}.json")
    assert project.mounts[0] == {"force_read": False, "force_run": False}
    assert leftovers(tmp_path / "p") == []


def record(database, schema, alias, relation_name):
    return {"database": database, "schema": schema, "alias": alias, "relation_name": relation_name}


# The relation a node names, from its manifest record: each part as dbt holds it, quoted where
# dbt quotes it (read from the relation name it rendered), with its quote characters doubled; a
# part that dbt leaves unquoted stays so when it is a plain name, else it is quoted in the case
# the warehouse folds it to. Each case: dialect, record, statement.
RELATIONS = {
    "snowflake-quote-in-a-quoted-alias": (
        "snowflake",
        record("ANALYTICS", "DBT", 'my"t', 'ANALYTICS.DBT."my"t"'),
        'DESCRIBE TABLE ANALYTICS.DBT."my""t"\n',
    ),
    "snowflake-unquoted-dotted-alias": (
        "snowflake",
        record("analytics", "dbt", "my.table", "analytics.dbt.my.table"),
        'DESCRIBE TABLE analytics.dbt."MY.TABLE"\n',
    ),
    "databricks-backtick-in-an-alias": (
        "databricks",
        record("cat", "sch", "a`b", "`cat`.`sch`.`a`b`"),
        "DESCRIBE TABLE `cat`.`sch`.`a``b`\n",
    ),
    "databricks-without-a-catalog": (
        "databricks",
        record(None, "sch", "orders", "`sch`.`orders`"),
        "DESCRIBE TABLE `sch`.`orders`\n",
    ),
    "duckdb-quote-in-an-alias": (
        "duckdb",
        record("shop", "main", 'a"b', '"shop"."main"."a"b"'),
        'DESCRIBE TABLE "shop"."main"."a""b"\n',
    ),
    "redshift-dotted-alias": (
        "redshift",
        record("dev", "public", "my.table", '"dev"."public"."my.table"'),
        'SHOW COLUMNS FROM TABLE "dev"."public"."my.table"\n',
    ),
    "postgres-dotted-alias": (
        "postgres",
        record("db", "public", "my.table", '"db"."public"."my.table"'),
        "SELECT * FROM information_schema.columns WHERE table_schema = 'public'"
        " AND table_name = 'my.table'\n",
    ),
    "postgres-quote-in-an-alias": (
        "postgres",
        record("db", "public", 'a"b', '"db"."public"."a"b"'),
        "SELECT * FROM information_schema.columns WHERE table_schema = 'public'"
        " AND table_name = 'a\"b'\n",
    ),
    # A project that turns quoting off: PostgreSQL folds the names to lower case.
    "postgres-unquoted-names": (
        "postgres",
        record("db", "Marts", "MyTable", "db.Marts.MyTable"),
        "SELECT * FROM information_schema.columns WHERE table_schema = 'marts'"
        " AND table_name = 'mytable'\n",
    ),
}


@pytest.mark.parametrize("dialect, manifest_record, statement", RELATIONS.values(), ids=RELATIONS)
def test_the_relation_is_the_one_the_model_names(tmp_path, dialect, manifest_record, statement):
    project = StandInProject(tmp_path / "p", dialect, records={NODE: manifest_record}, answer="[]")

    describe(project, NODE)

    assert query_of(project.runs[0].text) == statement


@pytest.mark.parametrize(
    "answer, output, kind, message",
    [
        ("[]", "ok", "DatabaseError", f"No columns found for {NODE} in database."),
        (
            None,
            "Encountered an error:\nDatabase Error in macro x\n  no such table  \n",
            "DatabaseError",
            "in macro x\n  no such table",
        ),
        # The marker wins over an empty answer.
        ("[]", "Database Error\n  odd", "DatabaseError", "odd"),
        # No answer and no database marker: dbt's whole output.
        (
            None,
            "Compilation Error in macro x\n  bad\n",
            "FileNotFoundError",
            "Compilation Error in macro x\n  bad\n",
        ),
        ("", "nothing written", "FileNotFoundError", "nothing written"),
        # A record always says something: the whole answer when nothing follows the marker, and
        # that nothing came back when dbt printed nothing.
        (None, "x\nDatabase Error\n", "DatabaseError", "x\nDatabase Error"),
        (None, "", "FileNotFoundError", SILENT_LISTING),
        (None, " \n", "FileNotFoundError", SILENT_LISTING),
    ],
)
def test_listing_failures_are_one_problem(tmp_path, answer, output, kind, message):
    project = StandInProject(
        tmp_path / "p", "snowflake", relations={NODE: "A.B.C"}, answer=answer, output=output
    )

    assert describe(project, NODE).to_dict() == {
        "errors": [
            {"node_id": NODE, "type": kind, "msg": message, "dialect": "snowflake", "context": None}
        ],
        "column_dict": None,
    }
    assert leftovers(tmp_path / "p") == []


@pytest.mark.parametrize(
    "output, error, kind, message",
    [
        # dbt's marked message, not its whole output.
        (
            "12:00:00  Encountered an error while running operation: Runtime Error\n  IO Error: "
            'Could not set lock on file "w.duckdb"\n',
            "",
            "MiscellaneousError",
            'IO Error: Could not set lock on file "w.duckdb"',
        ),
        # An error raised before dbt logged anything comes as the run's error text alone.
        (
            "",
            "'list' object has no attribute 'get'",
            "MiscellaneousError",
            "'list' object has no attribute 'get'",
        ),
        # dbt before 1.5 refuses an option it does not know with a usage text on standard error.
        (
            "",
            "usage: dbt [-h]\ndbt: error: unrecognized arguments: --target-path t\n",
            "MiscellaneousError",
            "usage: dbt [-h]\ndbt: error: unrecognized arguments: --target-path t",
        ),
        ("", "", "MiscellaneousError", "dbt reported a failure without a message"),
        # The warehouse's own refusal stays a database error.
        (
            "Database Error in macro x\n  permission denied\n",
            "",
            "DatabaseError",
            "in macro x\n  permission denied",
        ),
    ],
)
def test_a_failed_dbt_run_is_no_missing_file(tmp_path, output, error, kind, message):
    project = StandInProject(
        tmp_path / "p",
        "snowflake",
        relations={NODE: "A.B.C"},
        output=output,
        error=error,
        success=False,
    )
    assert describe(project, NODE).to_dict()["errors"] == [
        {"node_id": NODE, "type": kind, "msg": message, "dialect": "snowflake", "context": None}
    ]
    assert leftovers(tmp_path / "p") == []


def test_process_describe_output_without_any_message(tmp_path):
    project = StandInProject(tmp_path, "redshift")
    form = process_describe_output(project, NODE, (None, None)).to_dict()
    assert form["errors"][0]["type"] == "FileNotFoundError"
    assert form["errors"][0]["msg"] == SILENT_LISTING
    record = DescribeOutput(None, [{"name": "a", "type": "int"}])
    assert record.to_dict() == {"errors": [], "column_dict": [{"name": "a", "type": "int"}]}


# A node of the project whose record names no relation, and an id the project does not have
# (misspelt), which is said so as lineage says it.
@pytest.mark.parametrize(
    "records, message",
    [
        (
            {"model.p.nowhere": {"schema": "s", "alias": "a"}},
            "Can't find relation model.p.nowhere in manifest after compiling.",
        ),
        ({}, "Node not found in the model graph: model.p.nowhere"),
    ],
    ids=["no-relation", "no-such-node"],
)
def test_node_without_relation_parses_once_more(tmp_path, records, message):
    project = StandInProject(tmp_path / "p", "snowflake", records=records, answer="[]")

    form = describe(project, "model.p.nowhere").to_dict()

    assert project.mounts == [
        {"force_read": False, "force_run": False},
        {"force_read": True, "force_run": True},
    ]
    assert project.runs == []
    assert form == {
        "errors": [
            {
                "node_id": "model.p.nowhere",
                "type": "FileNotFoundError",
                "msg": message,
                "dialect": "snowflake",
                "context": None,
            }
        ],
        "column_dict": None,
    }


def test_relation_found_by_the_second_parse_is_listed(tmp_path):
    class ParsedLater(StandInProject):
        def mount_manifest(self, read=True, force_read=False, force_run=False):
            super().mount_manifest(read, force_read, force_run)
            if force_run:
                self.relations[NODE] = "A.B.NEW"

    project = ParsedLater(
        tmp_path / "p", "snowflake", answer=rows_text([{"name": "X", "type": "TEXT"}])
    )
    assert describe(project, NODE).column_dict == [{"name": "X", "type": "TEXT"}]
    assert query_of(project.runs[0].text) == "DESCRIBE TABLE A.B.NEW\n"


@pytest.mark.parametrize(
    "answer, error, message",
    [
        ("not json", json.JSONDecodeError, "Expecting value"),
        ('[{"column_name": "id"}]', KeyError, "column_type"),
    ],
    ids=["not-json", "row-without-type-column"],
)
def test_unexpected_answers_raise(tmp_path, answer, error, message):
    project = StandInProject(tmp_path / "p", "duckdb", relations={NODE: "a.b.c"}, answer=answer)
    with pytest.raises(error, match=message):
        describe(project, NODE)
    assert leftovers(tmp_path / "p") == []


def catalog_of(root):
    return json.loads((root / "target" / "catalog.json").read_text())


def warehouse_columns(form):
    return [(entry["name"], entry["type"]) for entry in form["column_dict"]]


def test_describe_updates_the_catalog(shop):
    catalog_path = shop / "target" / "catalog.json"
    before = catalog_of(shop)

    def stale(catalog):
        catalog["nodes"]["model.shop.customers"]["columns"] = {
            "gone": {"type": "TEXT", "index": 1, "name": "gone", "comment": "old"}
        }

    edit_json(catalog_path, stale)
    os.chmod(catalog_path, 0o640)
    inode = os.stat(catalog_path).st_ino
    ids = ["model.shop.customers", "model.shop.stg_orders", "model.shop.customers"]

    done = run_cli("describe", *ids, *shop_args(shop))

    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, "")
    customers, stg_orders, again = answer["stdout"]
    assert again == customers
    assert warehouse_columns(stg_orders) == [
        ("order_id", "INTEGER"),
        ("customer_id", "INTEGER"),
        ("product_id", "INTEGER"),
        ("order_date", "DATE"),
        ("quantity", "INTEGER"),
        ("status", "VARCHAR"),
    ]
    assert warehouse_columns(customers)[:2] == [
        ("customer_id", "INTEGER"),
        ("first_name", "VARCHAR"),
    ]

    after = catalog_of(shop)
    columns = after["nodes"]["model.shop.customers"]["columns"]
    assert list(columns) == [name for name, _ in warehouse_columns(customers)]
    for index, (name, kind) in enumerate(warehouse_columns(customers)):
        assert list(columns[name].items()) == [
            ("type", kind),
            ("index", index),
            ("name", name),
            ("comment", None),
        ]
    # Only the listed nodes' columns change.
    for node_id, node in before["nodes"].items():
        if node_id not in ("model.shop.customers", "model.shop.stg_orders"):
            assert after["nodes"][node_id] == node
        else:
            assert {k: v for k, v in after["nodes"][node_id].items() if k != "columns"} == {
                k: v for k, v in node.items() if k != "columns"
            }
    assert after["sources"] == before["sources"] and after["metadata"] == before["metadata"]
    assert stat.S_IMODE(os.stat(catalog_path).st_mode) == 0o640
    # Written beside the original and renamed over it.
    assert os.stat(catalog_path).st_ino != inode
    assert [name for name in os.listdir(shop / "target") if name.startswith(".catalog")] == []
    assert leftovers(shop) == []


def test_describe_replaces_a_link_in_place_of_the_catalog(shop, tmp_path):
    """A catalog kept outside the project through a link stays as it was: the update is written
    into the target folder, in place of the link."""
    catalog_path = shop / "target" / "catalog.json"
    outside = tmp_path / "outside"
    outside.mkdir()
    theirs = outside / "catalog.json"
    os.rename(catalog_path, theirs)
    catalog_path.symlink_to(theirs)
    before = theirs.read_bytes()

    done = run_cli("describe", "model.shop.stg_orders", *shop_args(shop))

    [form] = one_json_line(done.stdout)["stdout"]
    assert not catalog_path.is_symlink()
    columns = catalog_of(shop)["nodes"]["model.shop.stg_orders"]["columns"]
    assert [(c["name"], c["type"]) for c in columns.values()] == warehouse_columns(form)
    assert [p.name for p in outside.iterdir()] == ["catalog.json"]
    assert theirs.read_bytes() == before
    assert leftovers(shop) == []


def test_describe_updates_the_catalog_on_dbt_1_4(shop14):
    """dbt 1.4 takes no --target-path on run-operation: the listing's result file is found in the
    target directory all the same, and the catalog dbt 1.4 wrote takes the columns."""
    catalog_path = shop14 / "target" / "catalog.json"
    edit_json(catalog_path, lambda c: c["nodes"]["model.shop.stg_orders"].update(columns={}))

    done = run_cli(
        "describe", "model.shop.stg_orders", *shop14_args(shop14, "--update"), env=dbt14_env()
    )

    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, "")
    [form] = answer["stdout"]
    assert form["errors"] == []
    listed = warehouse_columns(form)
    assert [name for name, _ in listed] == [
        "order_id",
        "customer_id",
        "product_id",
        "order_date",
        "quantity",
        "status",
    ]
    columns = catalog_of(shop14)["nodes"]["model.shop.stg_orders"]["columns"]
    assert [(c["name"], c["type"], c["index"]) for c in columns.values()] == [
        (name, kind, index) for index, (name, kind) in enumerate(listed)
    ]
    assert leftovers(shop14) == []


def test_no_update_leaves_the_catalog_alone(shop):
    catalog_path = shop / "target" / "catalog.json"
    edit_json(catalog_path, lambda c: c["nodes"]["model.shop.orders"].update(columns={}))
    before = catalog_path.read_bytes(), os.stat(catalog_path).st_ino

    done = run_cli("describe", "model.shop.orders", *shop_args(shop, "--no-update"))

    [form] = one_json_line(done.stdout)["stdout"]
    assert form["errors"] == [] and warehouse_columns(form)[0] == ("order_id", "INTEGER")
    assert (catalog_path.read_bytes(), os.stat(catalog_path).st_ino) == before


def test_node_missing_from_the_catalog_fails_the_request_and_writes_nothing(shop):
    catalog_path = shop / "target" / "catalog.json"
    edit_json(catalog_path, lambda c: c["nodes"].pop("model.shop.stg_orders"))
    before = catalog_path.read_bytes()

    done = run_cli("describe", "model.shop.customers", "model.shop.stg_orders", *shop_args(shop))

    answer = one_json_line(done.stdout)
    assert answer["success"] is False and answer["stdout"] == ""
    assert answer["stderr"] == "Node model.shop.stg_orders is not in the docs catalog"
    assert catalog_path.read_bytes() == before
    assert leftovers(shop) == []


def test_missing_catalog_is_generated_before_the_update(shop):
    (shop / "target" / "catalog.json").unlink()

    done = run_cli("describe", "model.shop.stg_products", *shop_args(shop))

    [form] = one_json_line(done.stdout)["stdout"]
    catalog = catalog_of(shop)
    columns = catalog["nodes"]["model.shop.stg_products"]["columns"]
    assert [(c["name"], c["type"], c["index"]) for c in columns.values()] == [
        (name, kind, index) for index, (name, kind) in enumerate(warehouse_columns(form))
    ]
    # The rest comes from dbt's own docs generation.
    assert "model.shop.customers" in catalog["nodes"]


def test_update_with_every_node_failing_neither_loads_nor_writes_the_catalog(shop):
    (shop / "target" / "catalog.json").unlink()

    done = run_cli("describe", "model.shop.nowhere", *shop_args(shop))

    [form] = one_json_line(done.stdout)["stdout"]
    assert form["column_dict"] is None and form["errors"][0]["type"] == "FileNotFoundError"
    assert not (shop / "target" / "catalog.json").exists()


BROKEN_PROFILES = {
    "a YAML list": (
        b"- shop\n- dev\n",
        "The dbt profiles file {file} holds no mapping of profiles",
    ),
    "not UTF-8": (
        b"shop:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
        b'      path: "\xff.duckdb"\n',
        "'{file}' is not UTF-8 text at line 6: 'utf-8' codec can't decode byte 0xff",
    ),
}


@pytest.mark.parametrize("case", BROKEN_PROFILES)
def test_a_broken_profiles_file_is_reported_naming_it(shop, case):
    text, said = BROKEN_PROFILES[case]
    (shop / "profiles.yml").write_bytes(text)
    done = run_cli("describe", "model.shop.orders", *shop_args(shop, "--no-update"))
    [form] = one_json_line(done.stdout)["stdout"]
    [error] = form["errors"]
    assert error["type"] == "MiscellaneousError", error
    assert error["msg"].startswith(said.format(file=shop / "profiles.yml")), error
    assert leftovers(shop) == []


def test_a_database_file_held_by_another_process_is_reported_as_dbt_says(shop):
    import subprocess
    import sys

    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import duckdb, sys; c = duckdb.connect(sys.argv[1]); "
            "print('held', flush=True); sys.stdin.read()",
            str(shop / "shop.duckdb"),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    try:
        assert holder.stdout.readline() == b"held\n"
        done = run_cli("describe", "model.shop.orders", *shop_args(shop, "--no-update"))
    finally:
        holder.communicate(b"")
    [form] = one_json_line(done.stdout)["stdout"]
    [error] = form["errors"]
    assert error["type"] == "MiscellaneousError", error
    assert "Could not set lock on file" in error["msg"] and "Running with dbt" not in error["msg"]


def test_deferral_compiles_one_other_node_first(shop, tmp_path):
    defer = tmp_path / "prod_target"
    defer.mkdir()
    (defer / "manifest.json").write_text((shop / "target" / "manifest.json").read_text())
    project = DBTProject(
        dbt_root_path=str(shop),
        dialect=DBTDialect.DUCKDB,
        version=DBTVersion.v1_8,
        deferral_target_path=str(defer),
    )
    project.mount_manifest()
    requested = list(project.manifest["nodes"])[:2]
    compile_calls = []
    real_compile = project.dbt_compile

    def recording_compile(node_ids, **kwargs):
        compile_calls.append((list(node_ids), kwargs))
        return real_compile(node_ids, **kwargs)

    project.dbt_compile = recording_compile

    answer = describe_parallel(project, requested, update=False, defer=True)

    assert compile_calls == [
        ([list(project.manifest["nodes"])[2]], {"update_manifest": True, "defer": True})
    ]
    assert answer["success"] is True and len(answer["stdout"]) == 2


def test_deferral_with_every_node_requested_is_refused(shop, tmp_path):
    defer = tmp_path / "prod_target"
    defer.mkdir()
    (defer / "manifest.json").write_text("{}")
    every = list(json.loads((shop / "target" / "manifest.json").read_text())["nodes"])

    done = run_cli("describe", *every, *shop_args(shop, "--deferral-target-dir", str(defer)))

    assert one_json_line(done.stdout) == {
        "success": False,
        "stdout": "",
        "stderr": "All nodes selected, use dbt docs generate instead",
    }


@pytest.mark.dbt
def test_describe_reads_the_relation_the_model_names_on_postgres(pg_project, pg_built):
    """Models whose names hold a dot or a double quote, beside tables named like the text
    before it: each is described with its own columns, and only those reach the catalog."""
    models = {
        "my": "select 1 as wrong_one\n",
        "ab": "select 1 as wrong_two\n",
        "dotted": "{{ config(alias='my.table') }}\nselect 1 as right_one\n",
        # dbt cannot build it ("a"b" ends early): there is nothing to describe.
        "quoted_alias": "{{ config(alias='a\"b') }}\nselect 1 as right_two\n",
    }
    for name, sql in models.items():
        (pg_project / "models" / f"{name}.sql").write_text("{{ config(schema='named') }}\n" + sql)
    run_dbt(pg_project, "run", "-s", "my", "ab", "dotted", env=pg_built.env)
    (pg_project / "target" / "catalog.json").write_text(
        json.dumps({"nodes": {"model.pg_tiny.dotted": {"columns": {}}}, "sources": {}})
    )
    ids = ["model.pg_tiny.dotted", "model.pg_tiny.quoted_alias"]

    done = run_cli("describe", *ids, *pg_args(pg_project), env=pg_built.env)

    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, ""), answer
    dotted, quoted_alias = answer["stdout"]
    assert warehouse_columns(dotted) == [("right_one", "integer")]
    assert quoted_alias["column_dict"] is None
    assert [(e["type"], e["msg"]) for e in quoted_alias["errors"]] == [
        ("DatabaseError", "No columns found for model.pg_tiny.quoted_alias in database.")
    ]
    nodes = catalog_of(pg_project)["nodes"]
    assert list(nodes["model.pg_tiny.dotted"]["columns"]) == ["right_one"]
    assert "model.pg_tiny.quoted_alias" not in nodes
    assert leftovers(pg_project) == []


def test_describe_command_on_postgres(pg_project, pg_built):
    ids = ["model.pg_tiny.quoted", "model.pg_tiny.squares"]
    done = run_cli("describe", *ids, *pg_args(pg_project, "--no-update"), env=pg_built.env)

    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, "")
    quoted, squares = answer["stdout"]
    # A table named it's: the name reaches the listing as a quoted SQL string.
    assert quoted["errors"] == []
    assert sorted(warehouse_columns(quoted)) == [("Mixed Case", "integer"), ("label", "text")]
    assert sorted(warehouse_columns(squares)) == [("n", "integer"), ("square", "integer")]
    assert not (pg_project / "target" / "catalog.json").exists()
    assert leftovers(pg_project) == []


# The text corpus, judged by the warehouse (tests/cli/preview/text_check.py).
@pytest.mark.dbt
@pytest.mark.parametrize("warehouse, model", text_corpus.cases("describe"))
def test_describe_agrees_with_the_warehouse(text_check, warehouse, model):
    assert text_check.findings("describe", model) == []


def changed_columns(change):
    def apply(entry):
        columns = [dict(column) for column in entry["column_dict"]]
        change(columns)
        return {**entry, "column_dict": columns}

    return apply


# One thing of a right answer changed on purpose, and what the check then finds.
WRONG_DESCRIPTIONS = {
    "a type": ("accents", changed_columns(lambda c: c[0].update(type="INTEGER")), "columns"),
    "a name": ("accents", changed_columns(lambda c: c[1].update(name="grosse")), "columns"),
    "a column lost": ("accents", changed_columns(lambda c: c.pop()), "columns"),
    "the order of the columns": ("accents", changed_columns(lambda c: c.reverse()), "columns"),
    "a relation never built": (
        "refused_missing_table",
        lambda entry: {"errors": [], "column_dict": [{"name": "s", "type": "VARCHAR"}]},
        "of a relation dbt never built",
    ),
    "a relation not found": (
        "accents",
        lambda entry: {**made_up_refusal(entry), "column_dict": None},
        "no columns, but the warehouse lists",
    ),
}


@pytest.mark.dbt
@pytest.mark.xdist_group("text_corpus_duckdb")
@pytest.mark.parametrize(
    "model, change, found", WRONG_DESCRIPTIONS.values(), ids=WRONG_DESCRIPTIONS
)
def test_the_describe_check_finds_a_wrong_answer(text_check_duckdb, model, change, found):
    right, wrong = text_check_duckdb.findings_changed("describe", model, change)
    assert right == []
    assert wrong and found in wrong[0], wrong
