"""Validation of models' SQL without running it: the EXPLAIN statement per warehouse, the reading
of each warehouse's answer (plans, byte counts, costs, dbt's failures), the full validation with
the SQL analysis, the validate driver and the validate command on DuckDB, PostgreSQL and, through
a stand-in dbt program, Snowflake and Databricks."""

import json
import os
import re

import duckdb
import pytest

from kestrovan.cli.preview.query import query_preview
from kestrovan.cli.preview.validate import (
    ValidationOutput,
    get_validation,
    get_validation_dialect,
    get_validation_parallel,
    process_validation_dialect,
    validate_dialect,
)
from tests.cli.preview import text_corpus
from tests.cli.preview.text_check import made_up_refusal
from tests.cli.preview.warehouse_projects import (
    StandInProject,
    artifact_project,
    built_project,
    calls_of,
    compiled_file,
    dbt14_env,
    edit_json,
    leftovers,
    pg_args,
    query_of,
    shop14_args,
    shop_args,
    standin_dbt,
)
from tests.helpers import one_json_line, project_options, run_cli

NODE = "model.p.orders"
PLANNING_ERROR = "Error occurred during query planning: "
SILENT_VALIDATION = "The validation query gave no result, and dbt printed nothing."


def snowflake_plan(bytes_assigned):
    content = {
        "GlobalStats": {
            "partitionsTotal": 1,
            "partitionsAssigned": 1,
            "bytesAssigned": bytes_assigned,
        },
        "Operations": [[{"id": 0, "operation": "Result"}]],
    }
    return json.dumps([{"content": json.dumps(content)}])


def problem(message, dialect, context=None, kind="DatabaseError"):
    return {
        "node_id": NODE,
        "type": kind,
        "msg": message,
        "dialect": dialect,
        "context": context,
    }


@pytest.mark.parametrize("sql", ["select 1\nfrom t", "select 1\nfrom t\n"])
@pytest.mark.parametrize(
    "dialect, first_line",
    [
        ("snowflake", "EXPLAIN USING JSON ("),
        ("postgres", "EXPLAIN ("),
        ("duckdb", "EXPLAIN ("),
        ("redshift", "EXPLAIN ("),
        ("databricks", "EXPLAIN ("),
    ],
)
def test_explain_statement(tmp_path, dialect, first_line, sql):
    project = StandInProject(tmp_path / "p", dialect, answer="[]", output="out")

    assert validate_dialect(project, NODE, sql) == ("out", "[]", sql)

    [run] = project.runs
    assert query_of(run.text) == first_line + "\n    select 1\n    from t\n)\n"
    moment = re.fullmatch(r"validate_([1-9]\d*)", run.command[1]).group(1)
    assert run.file == f"validate_{moment}.kestrovan.sql"
    assert run.save == str(tmp_path / "p" / "target" / f"test_{moment}.json")
    assert leftovers(tmp_path / "p") == []


@pytest.mark.parametrize("given", [None, ""])
def test_missing_sql_is_read_from_the_project(tmp_path, given):
    project = StandInProject(tmp_path / "p", "postgres", answer="[]", compiled={NODE: "select 2"})
    assert validate_dialect(project, NODE, given)[2] == "select 2"
    assert project.asked_sql == [NODE]


UNKNOWN = f"Node not found in the model graph: {NODE}"


# A node of the project without compiled SQL, and an id the project does not have (misspelt),
# which is said so as lineage says it; BigQuery then asks for no dry run (the stand-in has no
# connection to give).
@pytest.mark.parametrize(
    "dialect, known, message, previewed",
    [
        ("postgres", True, "No compiled sql found.", "Could not get compiled sql for model"),
        ("postgres", False, UNKNOWN, UNKNOWN),
        ("bigquery", False, UNKNOWN, UNKNOWN),
    ],
    ids=["no-sql", "no-such-node", "no-such-node-bigquery"],
)
def test_node_without_compiled_sql_is_a_problem_without_a_run(
    tmp_path, dialect, known, message, previewed
):
    # A missing file, as preview names it: the warehouse was never asked.
    project = StandInProject(tmp_path / "p", dialect, records={NODE: {}} if known else None)
    form = get_validation_dialect(project, NODE).to_dict()
    assert project.runs == []
    assert form == {
        "errors": [problem(message, dialect, kind="FileNotFoundError")],
        "bytes_processed": None,
        "cost": None,
    }
    [record] = query_preview(project, NODE, None, 3).to_dict()["errors"]
    assert (record["type"], record["msg"]) == ("FileNotFoundError", previewed)


SQL = "select 1\n\n   from t  \n"
CONTEXT = {"sql": "select 1\n   from t  ", "adj_rules": "[]"}


@pytest.mark.parametrize(
    "dialect, output, saved, errors, bytes_processed, cost",
    [
        pytest.param("snowflake", "", snowflake_plan(10), [], 10, 5e-11, id="snowflake-10-bytes"),
        pytest.param("snowflake", "", snowflake_plan(0), [], 0, 0.0, id="snowflake-0-bytes"),
        pytest.param(
            "snowflake", "", snowflake_plan(10**12), [], 10**12, 5.0, id="snowflake-10**12-bytes"
        ),
        pytest.param(
            "snowflake",
            "Encountered an error:\nDatabase Error\n  002003 (42S02): SQL compilation error: "
            "Object 'X' does not exist.\n",
            None,
            [problem("SQL compilation error: Object 'X' does not exist.", "snowflake", CONTEXT)],
            None,
            None,
            id="snowflake-error-code-cut-at-first-colon",
        ),
        pytest.param(
            "snowflake",
            "Runtime Error\n  no colon here\n",
            None,
            [problem("no colon here", "snowflake", CONTEXT)],
            None,
            None,
            id="snowflake-error-without-code",
        ),
        pytest.param(
            "databricks",
            "",
            json.dumps([{"plan": PLANNING_ERROR}, {"plan": "[TABLE_OR_VIEW_NOT_FOUND] `t`"}]),
            [problem("[TABLE_OR_VIEW_NOT_FOUND] `t`", "databricks", CONTEXT)],
            None,
            None,
            id="databricks-planning-error",
        ),
        pytest.param(
            "databricks",
            "",
            json.dumps([{"plan": "== Physical Plan ==\n*(1) Scan"}]),
            [],
            None,
            None,
            id="databricks-plan",
        ),
        pytest.param(
            "databricks",
            "",
            json.dumps([{"plan": PLANNING_ERROR.strip()}, {"plan": "x"}]),
            [],
            None,
            None,
            id="databricks-marker-must-match-exactly",
        ),
        pytest.param(
            "postgres",
            "",
            json.dumps([{"QUERY PLAN": "Seq Scan on t"}]),
            [],
            None,
            None,
            id="postgres-plan",
        ),
        pytest.param(
            "duckdb",
            "",
            json.dumps([{"explain_key": "x", "explain_value": "y"}]),
            [],
            None,
            None,
            id="duckdb-plan",
        ),
        pytest.param(
            "redshift",
            "",
            json.dumps([{"QUERY PLAN": "XN Seq Scan"}]),
            [],
            None,
            None,
            id="redshift-plan",
        ),
        pytest.param(
            "postgres",
            'Database Error in macro v\n  syntax error at or near "frm"\n',
            None,
            [problem('in macro v\n  syntax error at or near "frm"', "postgres", CONTEXT)],
            None,
            None,
            id="postgres-database-error",
        ),
        # A run that saved nothing and named no known failure never passes; without a marker it is
        # no refusal of the warehouse.
        pytest.param(
            "postgres",
            "  dbt stopped: out of memory \n",
            None,
            [problem("dbt stopped: out of memory", "postgres", CONTEXT, "MiscellaneousError")],
            None,
            None,
            id="no-result-no-marker",
        ),
        pytest.param(
            "postgres",
            "Encountered an error: Database Error \n",
            None,
            [problem("Encountered an error: Database Error", "postgres", CONTEXT)],
            None,
            None,
            id="marker-with-nothing-after-it",
        ),
        pytest.param(
            "redshift",
            "",
            None,
            [problem(SILENT_VALIDATION, "redshift", CONTEXT, "MiscellaneousError")],
            None,
            None,
            id="no-result-no-output",
        ),
    ],
)
def test_reading_the_answer(tmp_path, dialect, output, saved, errors, bytes_processed, cost):
    project = StandInProject(tmp_path, dialect)
    form = process_validation_dialect(project, NODE, (output, saved, SQL)).to_dict()
    assert form == {"errors": errors, "bytes_processed": bytes_processed, "cost": cost}
    assert repr(form["cost"]) == repr(cost)


@pytest.mark.parametrize(
    "output, error, message",
    [
        # dbt before 1.5 refuses an option it does not know on standard error alone.
        (
            "",
            "usage: dbt [-h]\ndbt: error: unrecognized arguments: --target-path t\n",
            "usage: dbt [-h]\ndbt: error: unrecognized arguments: --target-path t",
        ),
        ("\n", "Segmentation fault\n", "Segmentation fault"),
        ("", "", SILENT_VALIDATION),
    ],
    ids=["usage-error", "blank-output", "nothing-at-all"],
)
def test_failed_run_without_output_is_named_by_its_error_text(tmp_path, output, error, message):
    project = StandInProject(
        tmp_path / "p", "duckdb", output=output, error=error, success=False, answer=None
    )

    form = get_validation_dialect(project, NODE, "select 1").to_dict()

    context = {"sql": "select 1", "adj_rules": "[]"}
    assert form["errors"] == [problem(message, "duckdb", context, "MiscellaneousError")]


def test_problem_without_sql_has_no_context(tmp_path):
    project = StandInProject(tmp_path, "postgres")
    for sql in (None, ""):
        form = process_validation_dialect(project, NODE, ("Database Error\n  x", None, sql))
        assert form.to_dict()["errors"] == [problem("x", "postgres")]


@pytest.mark.parametrize(
    "dialect, saved, error, message",
    [
        (
            "snowflake",
            json.dumps([{"content": json.dumps({"Operations": []})}]),
            KeyError,
            "GlobalStats",
        ),
        ("snowflake", "[]", IndexError, "list index out of range"),
        ("snowflake", "not json", json.JSONDecodeError, "Expecting value"),
        (
            "databricks",
            json.dumps([{"plan": PLANNING_ERROR, "ok": True}]),
            ValueError,
            "malformed node or string",
        ),
        (
            "databricks",
            json.dumps([{"plan": PLANNING_ERROR}]),
            IndexError,
            "list index out of range",
        ),
    ],
    ids=[
        "snowflake-no-GlobalStats",
        "snowflake-no-rows",
        "snowflake-not-json",
        "databricks-json-word",
        "databricks-no-second-row",
    ],
)
def test_answers_of_unexpected_shape_raise(tmp_path, dialect, saved, error, message):
    project = StandInProject(tmp_path / "p", dialect, answer=saved, compiled={NODE: "select 1"})
    with pytest.raises(error, match=message):
        get_validation_dialect(project, NODE)
    assert leftovers(tmp_path / "p") == []


def test_given_sql_texts_pair_with_the_node_ids(tmp_path):
    project = StandInProject(tmp_path / "p", "duckdb", answer="[]")

    answer = get_validation_parallel(
        project, ["model.p.a", "model.p.b", "model.p.c"], ["select 'a'"]
    )

    assert answer == {
        "success": True,
        "stderr": "",
        "stdout": [{"errors": [], "bytes_processed": None, "cost": None}],
    }
    assert project.asked_sql == []
    assert query_of(project.runs[0].text) == "EXPLAIN (\n    select 'a'\n)\n"


def test_validation_output_record():
    empty = ValidationOutput([], None, None).to_dict()
    assert ValidationOutput(None, None, None).to_dict() == empty
    record = ValidationOutput(None, 10, 5e-11)
    assert (record.errors, record.bytes_processed, record.cost) == (None, 10, 5e-11)
    assert list(record.to_dict()) == ["errors", "bytes_processed", "cost"]


def test_full_validation_with_a_warehouse_problem_skips_the_analysis(tmp_path):
    # The stand-in has nothing the SQL analysis could work with: running it would raise.
    project = StandInProject(
        tmp_path / "p", "snowflake", output="Database Error\n  1: bad", compiled={NODE: "select 1"}
    )
    form = get_validation(project, NODE).to_dict()
    context = {"sql": "select 1", "adj_rules": "[]"}
    assert form == {
        "errors": [problem("bad", "snowflake", context)],
        "bytes_processed": None,
        "cost": None,
    }


def test_validate_command_on_duckdb(shop):
    broken = compiled_file(shop, "model.shop.orders")
    broken.write_text("select nope\n\nfrom nowhere\n")
    ids = ["model.shop.customers", "model.shop.orders", "model.shop.jinja_text"]

    done = run_cli("validate", *ids, *shop_args(shop, "--no-recompile"))

    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, "")
    customers, orders, jinja_text = answer["stdout"]
    assert customers == jinja_text == {"errors": [], "bytes_processed": None, "cost": None}
    [error] = orders["errors"]
    assert error["type"] == "DatabaseError" and "nowhere" in error["msg"]
    assert error["context"] == {"sql": "select nope\nfrom nowhere", "adj_rules": "[]"}
    assert (orders["bytes_processed"], orders["cost"]) == (None, None)
    assert leftovers(shop) == []


def test_validate_command_on_dbt_1_4(shop14):
    """dbt 1.4 takes --target-path on compile but not on run-operation: both runs work."""
    done = run_cli("validate", "model.shop.customers", *shop14_args(shop14), env=dbt14_env())

    answer = one_json_line(done.stdout)
    assert answer == {
        "success": True,
        "stdout": [{"errors": [], "bytes_processed": None, "cost": None}],
        "stderr": "",
    }

    compiled_file(shop14, "model.shop.orders").write_text("select nope\nfrom nowhere\n")
    done = run_cli(
        "validate", "model.shop.orders", *shop14_args(shop14, "--no-recompile"), env=dbt14_env()
    )

    [orders] = one_json_line(done.stdout)["stdout"]
    [error] = orders["errors"]
    assert error["type"] == "DatabaseError" and "nowhere" in error["msg"]
    assert leftovers(shop14) == []


@pytest.mark.dbt
def test_a_silent_dbt_failure_is_named_alike_by_validate_preview_and_describe(shop14, tmp_path):
    """A `dbt` first on the search path that exits 1 printing nothing: the same cause, the same
    record in every feature."""
    bin_dir = tmp_path / "silent"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "dbt").chmod(0o755)
    env = {"PATH": os.pathsep.join([str(bin_dir), dbt14_env()["PATH"]])}
    runs = {
        "validate": ("--no-recompile",),
        "preview": ("--no-recompile",),
        "describe": ("--no-update",),
    }
    records = {}
    for command, options in runs.items():
        done = run_cli(command, "model.shop.customers", *shop14_args(shop14, *options), env=env)
        [form] = one_json_line(done.stdout)["stdout"]
        [error] = form["errors"]
        records[command] = (error["type"], error["msg"])

    silent = ("MiscellaneousError", "dbt exited with status 1 without any output")
    assert records == {command: silent for command in runs}
    assert leftovers(shop14) == []


def test_template_markers_in_a_model_are_validated_as_written(shop):
    """The result path holds a quote: put into the model's SQL, it would break the literal."""
    target = shop / "it's target"
    (shop / "target").rename(target)
    (shop / "models" / "marked.sql").write_text("select '<save_path>' as b, '<macro_name>' as a\n")

    done = run_cli(
        "validate",
        "model.shop.marked",
        *project_options(shop, target=target),
    )

    assert one_json_line(done.stdout) == {
        "success": True,
        "stdout": [{"errors": [], "bytes_processed": None, "cost": None}],
        "stderr": "",
    }


def test_a_quoted_name_spanning_lines_is_validated_as_written(shop):
    """A column named with a line break in it: the EXPLAIN finds it only as written."""
    (shop / "models" / "line_named.sql").write_text('select 1 as "two\nlines"\n')
    (shop / "models" / "reads_line_named.sql").write_text(
        "select \"two\nlines\" as n from {{ ref('line_named') }}\n"
    )
    with duckdb.connect(str(shop / "shop.duckdb")) as conn:
        conn.execute('create view main.line_named as select 1 as "two\nlines"')

    done = run_cli("validate", "model.shop.reads_line_named", *shop_args(shop))

    assert one_json_line(done.stdout) == {
        "success": True,
        "stdout": [{"errors": [], "bytes_processed": None, "cost": None}],
        "stderr": "",
    }
    assert leftovers(shop) == []


# A model saved with Windows line ends naming a column whose name Jinja gives a carriage return:
# validated as compiled, the name with a line feed in its place is refused, the one with the
# carriage return found.
CR_NAMES = {
    "model": "1 as \"x{{ '\\r' }}y\"",
    "line_feed": '"x\r\ny"',
    "carriage_return": "\"x{{ '\\r' }}y\"",
}


@pytest.mark.dbt
@pytest.mark.parametrize("warehouse", ["duckdb", "postgres"])
def test_a_name_holding_a_carriage_return_is_validated_as_compiled(request, warehouse):
    root, package, options, env = built_project(request, warehouse)
    for name in ("line_feed", "carriage_return"):
        sql = f"select {CR_NAMES[name]} as v\r\nfrom (select {CR_NAMES['model']}) as t\r\n"
        (root / "models" / f"{name}.sql").write_bytes(sql.encode())

    done = run_cli(
        "validate",
        f"model.{package}.line_feed",
        f"model.{package}.carriage_return",
        *options,
        env=env,
    )

    answer = one_json_line(done.stdout)
    line_feed, carriage_return = answer["stdout"]
    assert [e["type"] for e in line_feed["errors"]] == ["DatabaseError"], line_feed
    assert carriage_return["errors"] == []
    assert leftovers(root) == []


def test_a_warehouse_error_names_the_models_line(shop):
    (shop / "models" / "misnamed.sql").write_text("select 1 as a,\n  nosuch_col as b\n")

    done = run_cli("validate", "model.shop.misnamed", *shop_args(shop))

    [form] = one_json_line(done.stdout)["stdout"]
    [error] = form["errors"]
    assert "LINE 2:       nosuch_col as b" in error["msg"], error["msg"]
    assert leftovers(shop) == []


def test_validate_command_recompiles_by_default(shop):
    compiled_file(shop, "model.shop.customers").write_text("select nope from nowhere\n")

    done = run_cli("validate", "model.shop.customers", *shop_args(shop))

    assert one_json_line(done.stdout) == {
        "success": True,
        "stdout": [{"errors": [], "bytes_processed": None, "cost": None}],
        "stderr": "",
    }


def test_full_validation_adds_the_analysis_problems(shop):
    # A catalog that does not know the inputs' columns leaves unqualified columns unresolved.
    def forget_columns(catalog):
        for node_id in ("model.shop.stg_orders", "model.shop.stg_customers"):
            catalog["nodes"][node_id]["columns"] = {}

    edit_json(shop / "target" / "catalog.json", forget_columns)
    compiled_file(shop, "model.shop.orders").write_text("select nope from nowhere\n")
    ids = ["model.shop.ambiguous", "model.shop.orders", "model.shop.customers"]

    full = run_cli("validate", *ids, *shop_args(shop, "--no-recompile", "--no-only-check-database"))
    database_only = run_cli("validate", *ids, *shop_args(shop, "--no-recompile"))

    ambiguous, orders, customers = one_json_line(full.stdout)["stdout"]
    assert {error["type"] for error in ambiguous["errors"]} == {"OptimizeError"}
    messages = " ".join(error["msg"] for error in ambiguous["errors"])
    assert "order_id" in messages and "first_name" in messages
    assert (ambiguous["bytes_processed"], ambiguous["cost"]) == (None, None)
    # A warehouse problem is the whole answer: no analysis.
    assert [error["type"] for error in orders["errors"]] == ["DatabaseError"]
    assert customers["errors"] == []

    ambiguous, orders, customers = one_json_line(database_only.stdout)["stdout"]
    assert ambiguous["errors"] == [] and customers["errors"] == []
    assert leftovers(shop) == []


def test_validate_command_on_postgres(pg_project, pg_built):
    compiled_file(pg_project, "model.pg_tiny.letters").write_text("select * from no_such_table\n")
    ids = ["model.pg_tiny.quoted", "model.pg_tiny.letters", "model.pg_tiny.braces"]

    done = run_cli("validate", *ids, *pg_args(pg_project, "--no-recompile"), env=pg_built.env)

    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, "")
    quoted, letters, braces = answer["stdout"]
    assert quoted == braces == {"errors": [], "bytes_processed": None, "cost": None}
    [error] = letters["errors"]
    assert error["type"] == "DatabaseError" and "no_such_table" in error["msg"]
    assert error["dialect"] == "postgres"
    assert error["context"] == {"sql": "select * from no_such_table", "adj_rules": "[]"}
    assert leftovers(pg_project) == []


@pytest.fixture
def warehouse_cli(tmp_path, clean_env):
    """make(dialect, nodes, answers): a project of that warehouse, a stand-in dbt answering with
    `answers`, and run(*args) for the command line; returns (root, run, call log)."""

    def make(dialect, nodes, answers):
        root = artifact_project(tmp_path, dialect, nodes)
        env, log = standin_dbt(tmp_path / "standin", answers)

        def run(command, *ids, extra=()):
            return run_cli(
                command,
                *ids,
                *project_options(root, dialect=dialect, version="1.4"),
                *extra,
                env=env,
            )

        return root, run, log

    return make


def test_snowflake_answer_is_printed_with_bytes_and_cost(warehouse_cli):
    root, run, log = warehouse_cli(
        "snowflake", {"orders": ("A.B.ORDERS", "select 1 as id")}, {"validate": snowflake_plan(10)}
    )

    done = run("validate", "model.wh.orders")

    assert done.stdout == (
        b'{"success": true, "stdout": [{"errors": [], "bytes_processed": 10, '
        b'"cost": 5e-11}], "stderr": ""}\n'
    )
    compile_call, check = calls_of(log)
    assert "compile" in compile_call["args"] and compile_call["args"][-3:] == [
        "orders",
        "--target-path",
        str(root / "target"),
    ]
    assert "run-operation" in check["args"]
    assert query_of(check["macro"]) == "EXPLAIN USING JSON (\n    select 1 as id\n)\n"
    assert leftovers(root) == []


def test_snowflake_nodes_in_a_pool_keep_their_order(warehouse_cli):
    root, run, log = warehouse_cli(
        "snowflake",
        {"a": ("A.B.A", "select 'node a'"), "b": ("A.B.B", "select 'node b'")},
        {"validate": {"node a": snowflake_plan(10), "node b": snowflake_plan(20)}},
    )

    done = run("validate", "model.wh.b", "model.wh.a", extra=("--no-recompile",))

    assert one_json_line(done.stdout) == {
        "success": True,
        "stdout": [
            {"errors": [], "bytes_processed": 20, "cost": 1e-10},
            {"errors": [], "bytes_processed": 10, "cost": 5e-11},
        ],
        "stderr": "",
    }
    assert len(calls_of(log)) == 2
    assert leftovers(root) == []


def test_plan_of_unexpected_shape_fails_the_whole_request(warehouse_cli):
    root, run, log = warehouse_cli(
        "snowflake",
        {"a": ("A.B.A", "select 'node a'"), "b": ("A.B.B", "select 'node b'")},
        {
            "validate": {
                "node a": snowflake_plan(10),
                "node b": json.dumps([{"content": json.dumps({"Operations": []})}]),
            }
        },
    )

    done = run("validate", "model.wh.a", "model.wh.b", extra=("--no-recompile",))

    assert done.returncode == 0
    assert one_json_line(done.stdout) == {"success": False, "stdout": "", "stderr": "'GlobalStats'"}
    assert leftovers(root) == []


def test_databricks_planning_error_is_a_problem(warehouse_cli):
    answers = {
        "validate": json.dumps(
            [{"plan": PLANNING_ERROR}, {"plan": "[UNRESOLVED_COLUMN] `nope` cannot be resolved"}]
        )
    }
    root, run, log = warehouse_cli("databricks", {"x": ("`c`.`s`.`x`", "select nope")}, answers)

    done = run("validate", "model.wh.x", extra=("--no-recompile",))

    [form] = one_json_line(done.stdout)["stdout"]
    assert form == {
        "errors": [
            {
                "node_id": "model.wh.x",
                "type": "DatabaseError",
                "msg": "[UNRESOLVED_COLUMN] `nope` cannot be resolved",
                "dialect": "databricks",
                "context": {"sql": "select nope", "adj_rules": "[]"},
            }
        ],
        "bytes_processed": None,
        "cost": None,
    }
    [check] = calls_of(log)
    assert query_of(check["macro"]) == "EXPLAIN (\n    select nope\n)\n"


# The text corpus, judged by the warehouse (tests/cli/preview/text_check.py).
@pytest.mark.dbt
@pytest.mark.parametrize("warehouse, model", text_corpus.cases("validate"))
def test_validate_agrees_with_the_warehouse(text_check, warehouse, model):
    assert text_check.findings("validate", model) == []


# One thing of a right answer changed on purpose, and what the check then finds.
WRONG_VALIDATIONS = {
    "a refusal made up": ("accents", made_up_refusal, "refused, but the warehouse takes it"),
    "a refusal kept quiet": (
        "refused_unclosed_literal",
        lambda entry: {**entry, "errors": []},
        "given, but the warehouse refuses it",
    ),
    "a refusal in other words": ("refused_unclosed_literal", made_up_refusal, "in other words"),
}


@pytest.mark.dbt
@pytest.mark.xdist_group("text_corpus_duckdb")
@pytest.mark.parametrize("model, change, found", WRONG_VALIDATIONS.values(), ids=WRONG_VALIDATIONS)
def test_the_validate_check_finds_a_wrong_answer(text_check_duckdb, model, change, found):
    right, wrong = text_check_duckdb.findings_changed("validate", model, change)
    assert right == []
    assert wrong and found in wrong[0], wrong
