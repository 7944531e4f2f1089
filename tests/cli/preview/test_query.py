"""Previews of model results: the limited outer query around a node's compiled SQL, the reading of
dbt's answer, the node driver (in this process or in a pool of spawned workers) and the preview
command on DuckDB and PostgreSQL.

Stopping a PostgreSQL preview: while pool workers run their temporary macros (the workers stop
too and each removes its macro), while the workers start (the interrupt is not lost), and while a
query runs for minutes (the query is cancelled on the server and the program stops soon). Killed
with SIGKILL, it leaves no process running, and the next run removes the macros it left (never
those of a preview still running)."""

import json
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import mpire
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.preview.query import (
    PreviewOutput,
    get_preview,
    process_preview_output,
    query_preview,
    query_preview_parallel,
)
from kestrovan.cli.preview.validate import get_validation_parallel
from kestrovan.cli.project import DBTProject
from tests.cli.preview import text_corpus
from tests.cli.preview.text_check import made_up_refusal
from tests.cli.preview.warehouse_projects import (
    JINJA_TEXT_ROW,
    PG_NODES,
    StandInProject,
    built_project,
    compiled_file,
    dbt14_env,
    edit_json,
    leftovers,
    pg_args,
    pg_env_of,
    pg_project_files,
    pg_query,
    query_of,
    shop14_args,
    shop_args,
)
from tests.helpers import (
    child_processes,
    cli_env,
    finish,
    group_ends,
    live_processes_in_group,
    one_json_line,
    project_options,
    run_cli,
    run_program,
    start_cli,
    start_program,
    starting_workers,
    wait_for,
)

NO_SQL = "Could not get compiled sql for model"
SILENT_PREVIEW = "The preview query gave no result, and dbt printed nothing."
# How dbt before 1.5 refuses an option it does not know: a usage text on standard error only.
USAGE_ERROR = (
    "usage: dbt [-h] [--version] [-r RECORD_TIMING_INFO] [-d]\n"
    "dbt: error: unrecognized arguments: --target-path /p/target\n"
)

# The rows each pg_tiny model previews (ordered by the model's own query).
PG_PREVIEWS = {
    "model.pg_tiny.numbers": [{"n": 1}, {"n": 2}, {"n": 3}],
    "model.pg_tiny.big_numbers": [{"n": 2}, {"n": 3}],
    "model.pg_tiny.letters": [{"letter": "a"}, {"letter": "b"}, {"letter": "c"}],
    "model.pg_tiny.squares": [{"n": 1, "square": 1}, {"n": 2, "square": 4}, {"n": 3, "square": 9}],
    "model.pg_tiny.quoted": [{"Mixed Case": i, "label": str(i)} for i in (1, 2, 3)],
    "model.pg_tiny.braces": [{"braces": "{{ x }} {% y %} {# z #}", "n": i} for i in (1, 2, 3)],
}


def rows(preview_form):
    return json.loads(preview_form["preview"])


def sorted_rows(preview_form, key):
    return sorted(rows(preview_form), key=lambda row: row[key])


@pytest.mark.parametrize(
    "sql, limit, last_line",
    [
        ("select a\nfrom t", 100, ") as qp limit 100\n"),
        ("select a\nfrom t\n", 100, ") as qp limit 100\n"),
        ("select a\nfrom t", None, ") as qp \n"),
        ("select a\nfrom t", 0, ") as qp limit 0\n"),
        ("select a\nfrom t", -5, ") as qp limit -5\n"),
    ],
)
def test_preview_query_and_temporary_names(tmp_path, sql, limit, last_line):
    project = StandInProject(tmp_path / "p", "snowflake", answer='[{"A": 1}]')

    output, saved = get_preview(project, "model.p.a", sql, limit)

    assert (output, saved) == ("", '[{"A": 1}]')
    [run] = project.runs
    assert query_of(run.text) == "select * from (\n    select a\n    from t\n" + last_line
    # One clock value names the macro, its file and the result file in the target directory.
    assert re.fullmatch(r"preview_[1-9]\d*", run.command[1])
    assert run.command == ["run-operation", run.command[1]]
    assert run.file == run.command[1] + ".kestrovan.sql"
    assert run.save == str(tmp_path / "p" / "target" / (run.command[1] + ".json"))
    assert (run.write_json, run.dbt_cache) == (False, False)
    assert project.asked_sql == []
    assert leftovers(tmp_path / "p") == []


# Quoted text that spans lines keeps its lines as written; the other lines are indented. Each
# case: the dialect, the compiled SQL and the outer query's body.
QUOTED_TEXT = {
    "literal-and-name": (
        "duckdb",
        "select 'a\nb' as s,\n  \"c\nd\" as n\nfrom t",
        "    select 'a\nb' as s,\n      \"c\nd\" as n\n    from t",
    ),
    "dollar-bodies": (
        "postgres",
        "select $$a\nb$$ as d,\n$tag$c $$\nd$tag$ as t\nfrom t",
        "    select $$a\nb$$ as d,\n    $tag$c $$\nd$tag$ as t\n    from t",
    ),
    "escape-string": (
        "duckdb",
        "select E'it\\'s\nx' as e,\n'y\nz' as f",
        "    select E'it\\'s\nx' as e,\n    'y\nz' as f",
    ),
    # A backslash ends nothing in a standard string; a dollar sign inside a name opens nothing.
    "standard-string": (
        "duckdb",
        "select 'a\\' as s, foo$bar$,\n'b\nc' as t",
        "    select 'a\\' as s, foo$bar$,\n    'b\nc' as t",
    ),
    # A quote in a comment opens nothing; a block comment nests.
    "comments": (
        "duckdb",
        "select 1 -- it's\n/* a /* it's */ b' */ , 'c\nd' as s\nfrom t",
        "    select 1 -- it's\n    /* a /* it's */ b' */ , 'c\nd' as s\n    from t",
    ),
    "redshift-backslash": (
        "redshift",
        "select 'a\\'\nb' as s\nfrom t",
        "    select 'a\\'\nb' as s\n    from t",
    ),
    "snowflake": (
        "snowflake",
        "select 'a\\'\nb' as s // it's\n, $$c\nd$$ as d\nfrom t",
        "    select 'a\\'\nb' as s // it's\n    , $$c\nd$$ as d\n    from t",
    ),
    "bigquery": (
        "bigquery",
        "select '''a\nb''' as s, \"c\\\"\nd\" as t, `e\nf` as u # it's\nfrom t",
        "    select '''a\nb''' as s, \"c\\\"\nd\" as t, `e\nf` as u # it's\n    from t",
    ),
    "databricks": (
        "databricks",
        "select r'a\\' as s, 'b\\'\nc' as t, `d``\ne` as u\nfrom t",
        "    select r'a\\' as s, 'b\\'\nc' as t, `d``\ne` as u\n    from t",
    ),
    # Line ends outside quoted text are line feeds, as indent_sql makes them.
    "line-ends": (
        "duckdb",
        "select 'a\r\nb' as s\r\nfrom t\rwhere 1 = 1\r\n",
        "    select 'a\r\nb' as s\n    from t\n    where 1 = 1",
    ),
    # Quoted text that does not close is not read rightly: the SQL goes in as it stands.
    "unclosed": ("duckdb", "select 'a\nfrom t", "select 'a\nfrom t"),
    # Block comments nest in PostgreSQL, DuckDB and Databricks: a quote in the inner comment's
    # tail opens nothing.
    **{
        f"nested-comments-{dialect}": (
            dialect,
            "select /* /* */ ' */ 'a\n b' as s -- '",
            "    select /* /* */ ' */ 'a\n b' as s -- '",
        )
        for dialect in ("postgres", "duckdb", "databricks")
    },
    # Not in Snowflake and BigQuery: the first */ ends the comment, and a literal follows.
    **{
        f"flat-comments-{dialect}": (
            dialect,
            "select /* /* */ 'a\n b' as s -- */",
            "    select /* /* */ 'a\n b' as s -- */",
        )
        for dialect in ("snowflake", "bigquery")
    },
    # Redshift's documents leave open whether they nest: read both ways, the comment hides the
    # literal or not, so the SQL goes in as it stands.
    "redshift-comments": (
        "redshift",
        "select /* /* */ 'a\n b' as s -- */",
        "select /* /* */ 'a\n b' as s -- */",
    ),
    # A backslash in a PostgreSQL literal escapes where the server's standard_conforming_strings
    # is off: where that changes which text is quoted, the SQL goes in as it stands ...
    "postgres-backslash-quote": (
        "postgres",
        "select 'a\\'\n b' as s -- it's",
        "select 'a\\'\n b' as s -- it's",
    ),
    # ... and where it does not, it is indented.
    "postgres-backslashes-read-alike": (
        "postgres",
        "select 'a\\\\' as s,\n'b\nc' as t",
        "    select 'a\\\\' as s,\n    'b\nc' as t",
    ),
}


@pytest.mark.parametrize("dialect, sql, body", QUOTED_TEXT.values(), ids=QUOTED_TEXT.keys())
def test_quoted_text_keeps_its_lines_in_the_preview_query(tmp_path, dialect, sql, body):
    project = StandInProject(tmp_path / "p", dialect, answer="[]")

    get_preview(project, "model.p.a", sql, 1)

    assert query_of(project.runs[0].text) == f"select * from (\n{body}\n) as qp limit 1\n"


# Quoted text spanning lines, as DuckDB and PostgreSQL both read it: a string literal that a row
# must match, with non-ASCII text, a quoted name, dollar-quoted bodies (one tagged, holding $$), an
# escape string, and a comment holding a quote.
QUOTED_LINES_SQL = """-- it's a comment holding a quote
select 'line1 é
line2' as s,
       1 as "two
lines",
       $$dollar
body$$ as d,
       $tag$tagged $$
body$tag$ as t,
       E'it\\'s
escaped' as e,
       (select count(*) from (values ('line1 é' || chr(10) || 'line2')) as v(x)
        where x = 'line1 é
line2') as matches
"""
QUOTED_LINES_COLUMNS = ["s", "two\nlines", "d", "t", "e", "matches"]


@pytest.mark.dbt
@pytest.mark.parametrize("version", ["1.8", "1.4"])
def test_quoted_text_spanning_lines_previews_the_warehouses_rows(request, version):
    shop = request.getfixturevalue("shop" if version == "1.8" else "shop14")
    (shop / "models" / "quoted_lines.sql").write_text(QUOTED_LINES_SQL)

    done = run_cli(
        "preview",
        "model.shop.quoted_lines",
        *project_options(shop, version=version),
        env=dbt14_env() if version == "1.4" else None,
    )

    [form] = one_json_line(done.stdout)["stdout"]
    assert form["errors"] == []
    with duckdb.connect() as conn:
        answer = conn.execute(QUOTED_LINES_SQL)
        columns = [column[0] for column in answer.description]
        want = [dict(zip(columns, row, strict=True)) for row in answer.fetchall()]
    assert columns == QUOTED_LINES_COLUMNS
    assert rows(form) == want
    assert leftovers(shop) == []


def located(line, caret_at=6):
    """dbt's output for a warehouse error that names a line as PostgreSQL and DuckDB do: the line
    and a caret under the character at caret_at of its text."""
    head = f"  LINE {line}: "
    return (
        f"Runtime Error\n  Binder Error: no such column\n  \n{head}    x y\n"
        + " " * (len(head) + caret_at)
        + "^\n"
    )


THREE_LINES = "select 1 as a,\n  x y\nfrom t"
TWELVE_LINES = "select\n" + "1,\n" * 10 + "x y"

# The line numbers of the warehouse's messages count the model's own lines: dbt's query comment
# (one line by default), a line break of run_query and of the macro, and the wrapper's first line
# come before it. Each case: dialect, the project's query-comment setting (absent: dbt's
# default), the SQL, the line the warehouse names and the line the answer names (None: as named).
MODEL_LINES = {
    "default-comment": ("duckdb", "absent", THREE_LINES, 6, 2),
    "comment-off": ("postgres", None, THREE_LINES, 5, 2),
    "comment-appended": ("postgres", {"append": True}, THREE_LINES, 5, 2),
    "comment-of-two-lines": ("postgres", "run by\nkestrovan", THREE_LINES, 7, 2),
    "jinja-comment-of-two-lines": ("postgres", "{{ a }}\n{{ b }}", THREE_LINES, 7, None),
    "fewer-digits": ("duckdb", "absent", TWELVE_LINES, 13, 9),
    "wrapper-line": ("duckdb", "absent", THREE_LINES, 4, None),
    "after-the-model": ("duckdb", "absent", THREE_LINES, 8, None),
    "other-warehouse": ("snowflake", "absent", THREE_LINES, 6, None),
}


@pytest.mark.parametrize(
    "dialect, comment, sql, named, model_line", MODEL_LINES.values(), ids=MODEL_LINES.keys()
)
def test_line_numbers_count_the_models_own_lines(
    tmp_path, dialect, comment, sql, named, model_line
):
    project = StandInProject(
        tmp_path / "p", dialect, output=located(named), success=False, answer=None
    )
    project.dbt_project_yml = {} if comment == "absent" else {"query-comment": comment}

    output, saved = get_preview(project, "model.p.a", sql, 3)

    # The caret stays under the same character.
    assert (output, saved) == (located(model_line or named), None)


def test_preview_default_limit_is_100(tmp_path):
    project = StandInProject(
        tmp_path / "p", "postgres", answer="[]", compiled={"model.p.a": "select 1"}
    )
    result = query_preview(project, "model.p.a")
    assert result.to_dict() == {"errors": [], "preview": "[]"}
    assert query_of(project.runs[0].text).endswith(") as qp limit 100\n")


@pytest.mark.parametrize("given", [None, ""])
def test_missing_or_empty_sql_is_read_from_the_project(tmp_path, given):
    project = StandInProject(
        tmp_path / "p", "postgres", answer="[]", compiled={"model.p.a": "select 7 as seven"}
    )
    get_preview(project, "model.p.a", given, 1)
    assert project.asked_sql == ["model.p.a"]
    assert "    select 7 as seven\n" in query_of(project.runs[0].text)


def test_project_without_compiled_sql_runs_no_macro(tmp_path):
    project = StandInProject(tmp_path / "p", "postgres", records={"model.p.gone": {}})

    assert get_preview(project, "model.p.gone") == (NO_SQL, None)
    result = query_preview(project, "model.p.gone", None, 5)

    assert project.runs == []
    assert result.to_dict() == {
        "errors": [
            {
                "node_id": "model.p.gone",
                "type": "FileNotFoundError",
                "msg": NO_SQL,
                "dialect": "postgres",
                "context": None,
            }
        ],
        "preview": None,
    }


@pytest.mark.parametrize(
    "output, saved, expected",
    [
        ("ok", '[{"a": 1}]', {"preview": '[{"a": 1}]'}),
        ("ok", "[]", {"preview": "[]"}),
        # An empty result file is still a result.
        ("", "", {"preview": ""}),
        # A saved text wins over everything the output says.
        (NO_SQL, "[]", {"preview": "[]"}),
        ("x Database Error\n  boom", "[]", {"preview": "[]"}),
        (NO_SQL, None, {"type": "FileNotFoundError", "msg": NO_SQL}),
        (
            "Encountered an error:\nDatabase Error\n  relation t does not exist  \n",
            None,
            {"type": "DatabaseError", "msg": "relation t does not exist"},
        ),
        # The order of the markers decides, not their place in the output.
        (
            "Database Error first\nCompilation Error then",
            None,
            {"type": "DatabaseError", "msg": "then"},
        ),
        (
            "Runtime Error\n  r\nCompilation Error\n  c",
            None,
            {"type": "DatabaseError", "msg": "r\nCompilation Error\n  c"},
        ),
        (
            "dbt said nothing useful",
            None,
            {"type": "MiscellaneousError", "msg": "dbt said nothing useful"},
        ),
        # A record always says something: a marker with nothing after it gives the whole output,
        # an answer without a word says so.
        (
            "Running with dbt=1.4.10\nRuntime Error\n",
            None,
            {"type": "DatabaseError", "msg": "Running with dbt=1.4.10\nRuntime Error"},
        ),
        ("", None, {"type": "MiscellaneousError", "msg": SILENT_PREVIEW}),
        (" \n", None, {"type": "MiscellaneousError", "msg": SILENT_PREVIEW}),
        (None, None, {"type": "MiscellaneousError", "msg": SILENT_PREVIEW}),
    ],
)
def test_process_preview_output(tmp_path, output, saved, expected):
    project = StandInProject(tmp_path, "duckdb")
    form = process_preview_output(project, "model.p.a", (output, saved)).to_dict()
    assert list(form) == ["errors", "preview"]
    if "preview" in expected:
        assert form == {"errors": [], "preview": expected["preview"]}
    else:
        assert form["preview"] is None
        assert form["errors"] == [
            {
                "node_id": "model.p.a",
                "type": expected["type"],
                "msg": expected["msg"],
                "dialect": "duckdb",
                "context": None,
            }
        ]


@pytest.mark.parametrize(
    "output, error, message",
    [
        ("", USAGE_ERROR, USAGE_ERROR),
        ("\n", USAGE_ERROR, USAGE_ERROR),
        ("", "", SILENT_PREVIEW),
        # What the output says is kept as it stands.
        ("Encountered an error", USAGE_ERROR, "Encountered an error"),
    ],
    ids=["error-text-only", "blank-output", "nothing-at-all", "output-first"],
)
def test_failed_run_without_output_is_named_by_its_error_text(tmp_path, output, error, message):
    project = StandInProject(
        tmp_path / "p", "duckdb", output=output, error=error, success=False, answer=None
    )

    form = query_preview(project, "model.p.a", "select 1", 3).to_dict()

    assert form["preview"] is None
    [record] = form["errors"]
    assert (record["type"], record["msg"]) == ("MiscellaneousError", message)


def test_preview_output_record():
    record = PreviewOutput(None, "[]")
    assert (record.errors, record.preview) == (None, "[]")
    assert record.to_dict() == {"errors": [], "preview": "[]"}
    assert PreviewOutput([], None).to_dict() == {"errors": [], "preview": None}


@pytest.mark.parametrize("limit", [2, 0])
def test_preview_command_on_duckdb(shop, limit):
    ids = ["model.shop.orders", "model.shop.jinja_text", "model.shop.customers"]
    done = run_cli("preview", *ids, *shop_args(shop, "--limit", str(limit)))

    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)
    assert list(answer) == ["success", "stdout", "stderr"]
    assert (answer["success"], answer["stderr"]) == (True, "")
    forms = answer["stdout"]
    assert [list(form) for form in forms] == [["errors", "preview"]] * 3
    assert all(form["errors"] == [] and isinstance(form["preview"], str) for form in forms)
    orders, jinja_text, customers = (rows(form) for form in forms)
    assert len(orders) == len(customers) == limit
    if limit:
        assert "order_id" in orders[0] and "customer_tier" in customers[0]
        # SQL holding Jinja delimiters runs as written.
        assert jinja_text == [JINJA_TEXT_ROW]
    assert leftovers(shop) == []


def test_preview_command_on_dbt_1_4(shop14):
    """dbt 1.4 takes no --target-path on run-operation: the macro run finds the target directory
    through the environment alone."""
    ids = ["model.shop.customers", "model.shop.stg_orders"]
    done = run_cli("preview", *ids, *shop14_args(shop14, "--limit", "50"), env=dbt14_env())

    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, "")
    customers, stg_orders = answer["stdout"]
    assert customers["errors"] == stg_orders["errors"] == []
    assert [row["order_id"] for row in sorted_rows(stg_orders, "order_id")] == list(range(1, 21))
    ava = sorted_rows(customers, "customer_id")[0]
    assert (ava["first_name"], ava["number_of_orders"], ava["lifetime_value"]) == ("Ava", 4, 114.7)
    assert len(rows(customers)) == 12
    assert leftovers(shop14) == []


@pytest.mark.parametrize("recompile", [True, False])
def test_no_recompile_previews_the_compiled_file_as_it_is(shop, recompile):
    compiled = compiled_file(shop, "model.shop.customers")
    compiled.write_text("select 42 as answer\n")
    flag = "--recompile" if recompile else "--no-recompile"

    done = run_cli("preview", "model.shop.customers", *shop_args(shop, flag, "--limit", "1"))

    [form] = one_json_line(done.stdout)["stdout"]
    if recompile:
        assert "customer_id" in rows(form)[0]
    else:
        assert rows(form) == [{"answer": 42}]


def test_no_recompile_node_without_compiled_sql(shop):
    # A seed: a node of the project, with no SQL to compile.
    done = run_cli(
        "preview",
        "model.shop.stg_orders",
        "seed.shop.raw_orders",
        *shop_args(shop, "--no-recompile", "--limit", "1"),
    )

    answer = one_json_line(done.stdout)
    assert answer["success"] is True
    first, second = answer["stdout"]
    assert first["errors"] == [] and "order_id" in rows(first)[0]
    assert second == {
        "errors": [
            {
                "node_id": "seed.shop.raw_orders",
                "type": "FileNotFoundError",
                "msg": NO_SQL,
                "dialect": "duckdb",
                "context": None,
            }
        ],
        "preview": None,
    }


def test_deferral_compiles_against_the_deferred_relations(shop, tmp_path):
    """stg_customers exists only in the deferred environment (schema prod)."""
    defer = tmp_path / "prod_target"
    defer.mkdir()

    def point_to_prod(manifest):
        node = manifest["nodes"]["model.shop.stg_customers"]
        node["schema"] = "prod"
        node["relation_name"] = node["relation_name"].replace('"main"', '"prod"')

    (defer / "manifest.json").write_text((shop / "target" / "manifest.json").read_text())
    edit_json(defer / "manifest.json", point_to_prod)
    with duckdb.connect(str(shop / "shop.duckdb")) as conn:
        conn.execute("create schema prod")
        conn.execute(
            "create table prod.stg_customers as select customer_id, 'Deferred' as"
            " first_name, last_name, email, country_code from main.stg_customers"
        )
        conn.execute("drop view main.stg_customers")

    # --no-recompile alone previews the compiled file, which reads the dropped view; an empty
    # deferral directory is no deferral.
    done = run_cli(
        "preview",
        "model.shop.customers",
        *shop_args(shop, "--no-recompile", "--deferral-target-dir", ""),
    )
    [form] = one_json_line(done.stdout)["stdout"]
    assert form["preview"] is None
    [error] = form["errors"]
    assert error["type"] == "DatabaseError" and "stg_customers" in error["msg"]
    assert leftovers(shop) == []

    # With a deferral directory the compile runs, with deferral.
    done = run_cli(
        "preview",
        "model.shop.customers",
        *shop_args(shop, "--no-recompile", "--deferral-target-dir", str(defer)),
    )
    [form] = one_json_line(done.stdout)["stdout"]
    assert form["errors"] == []
    assert {row["first_name"] for row in rows(form)} == {"Deferred"}


def test_target_directory_with_a_quote_in_its_name(shop):
    target = shop / "it's target"
    (shop / "target").rename(target)

    done = run_cli(
        "preview",
        "model.shop.stg_products",
        *project_options(shop, target=target),
        "--no-recompile",
        "--limit",
        "1",
    )

    [form] = one_json_line(done.stdout)["stdout"]
    assert form["errors"] == [] and "product_id" in rows(form)[0]
    assert leftovers(shop) == []
    assert [path for path in target.iterdir() if path.name.startswith("preview_")] == []


EIGHT_MODELS = [
    "customers",
    "orders",
    "customer_latest_order",
    "order_events",
    "stg_customers",
    "stg_orders",
    "stg_payments",
    "stg_products",
]


def test_simultaneous_previews_of_one_duckdb_project_all_succeed(shop):
    """DuckDB lets one process at a time open the database file: each call waits its turn."""
    procs = [
        start_cli("preview", f"model.shop.{name}", *shop_args(shop, "--limit", "1"))
        for name in EIGHT_MODELS
    ]
    answers = []
    for proc in procs:
        out, err = proc.communicate(timeout=600)
        assert proc.returncode == 0, err.decode()
        answers.append(one_json_line(out))
    for name, answer in zip(EIGHT_MODELS, answers, strict=True):
        assert answer["success"] is True, (name, answer)
        [form] = answer["stdout"]
        assert form["errors"] == [] and len(rows(form)) == 1, (name, form)
    assert leftovers(shop) == []


def test_template_markers_in_a_model_are_previewed_as_written(shop):
    (shop / "models" / "marked.sql").write_text(
        "select '<macro_name>' as a, '<save_path>' as b, '<macro_contents>' as c\n"
    )

    done = run_cli("preview", "model.shop.marked", *shop_args(shop))

    [form] = one_json_line(done.stdout)["stdout"]
    assert rows(form) == [{"a": "<macro_name>", "b": "<save_path>", "c": "<macro_contents>"}]
    assert leftovers(shop) == []


@pytest.mark.parametrize(
    "driver", [query_preview_parallel, get_validation_parallel], ids=["preview", "validate"]
)
@pytest.mark.parametrize("recompile, defer", [(False, False), (True, False), (False, True)])
def test_compile_step_runs_for_recompile_or_deferral(tmp_path, driver, recompile, defer):
    project = StandInProject(
        tmp_path / "p",
        "duckdb",
        answer="[]",
        compiled={"model.p.a": "select 1", "model.p.b": "select 2"},
    )
    compiles = []

    def dbt_compile(node_ids, **kwargs):
        compiles.append((list(node_ids), kwargs))
        return ("Compilation Error\n  bad", "dbt stderr", False)

    project.dbt_compile = dbt_compile

    answer = driver(project, ["model.p.a", "model.p.b"], recompile=recompile, defer=defer)

    if recompile or defer:
        # One compile for all nodes; when it fails no node is handled.
        assert compiles == [(["model.p.a", "model.p.b"], {"update_manifest": True, "defer": defer})]
        assert answer == {
            "success": False,
            "stdout": "Compilation Error\n  bad",
            "stderr": "dbt stderr",
        }
        assert project.runs == []
    else:
        assert compiles == []
        assert answer["success"] is True and len(answer["stdout"]) == 2


def test_failed_compile_prints_the_text_after_the_marker(shop):
    (shop / "models" / "marts" / "orders.sql").write_text("select {{ nope( }} 1\n")

    done = run_cli("preview", "model.shop.orders", *shop_args(shop))

    answer = one_json_line(done.stdout)
    assert answer["success"] is False and answer["stdout"] == ""
    assert answer["stderr"].startswith("in model orders (models/marts/orders.sql)")
    assert answer["stderr"] == answer["stderr"].strip()
    assert leftovers(shop) == []


def test_missing_project_directory_is_a_trace_not_an_answer(tmp_path):
    done = run_cli("preview", "model.x.y", *shop_args(tmp_path / "nowhere"))
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"Traceback" in done.stderr


class RecordingPool(mpire.WorkerPool):
    """mpire's pool, remembering how each one was opened."""

    opened = []

    def __init__(self, *args, **kwargs):
        RecordingPool.opened.append(kwargs)
        super().__init__(*args, **kwargs)


@pytest.fixture
def recording_pool(monkeypatch):
    RecordingPool.opened = []
    monkeypatch.setattr(mpire, "WorkerPool", RecordingPool)
    return RecordingPool.opened


@pytest.mark.parametrize("count, workers", [(1, None), (2, 2), (6, 4)])
def test_postgres_nodes_run_in_a_pool_of_fresh_workers(pg_project, recording_pool, count, workers):
    ids = PG_NODES[:count]
    project = DBTProject(
        dbt_root_path=str(pg_project),
        dialect=DBTDialect.POSTGRES,
        version=DBTVersion.v1_8,
        manifest_req=True,
    )

    answer = query_preview_parallel(project, ids, limit=10)

    if workers is None:
        assert recording_pool == []
    else:
        [opened] = recording_pool
        # Fresh processes: forked from a server that has loaded kestrovan and dbt, where the
        # platform has one.
        forkserver = "forkserver" in multiprocessing.get_all_start_methods()
        method = "forkserver" if forkserver else "spawn"
        assert opened["n_jobs"] == workers and opened["start_method"] == method
        assert opened["shared_objects"] is project
    assert answer["success"] is True and answer["stderr"] == ""
    got = [
        sorted(rows(form), key=lambda row: json.dumps(row, sort_keys=True))
        for form in answer["stdout"]
    ]
    want = [sorted(PG_PREVIEWS[i], key=lambda row: json.dumps(row, sort_keys=True)) for i in ids]
    assert got == want
    assert leftovers(pg_project) == []


POOL_PROBE = """
import json, sys
sys.path.insert(0, {repo!r})
from tests.cli.preview.warehouse_projects import StandInProject, pool_set_up_probe
from kestrovan.cli.preview import query

query.query_preview = pool_set_up_probe
project = StandInProject({root!r}, "postgres")
answer = query.query_preview_parallel(project, ["model.p.a", "model.p.b", "model.p.c"])
print(json.dumps([json.loads(form["preview"]) for form in answer["stdout"]]))
"""


@pytest.mark.skipif(
    "forkserver" not in multiprocessing.get_all_start_methods(),
    reason="workers are spawned where there is no fork server",
)
def test_pool_workers_fork_with_dbts_one_time_set_up_done(tmp_path):
    # In a fresh process: a pool's server that an earlier test started in this one is used as it
    # was started.
    repo = str(Path(__file__).resolve().parents[3])
    probe = POOL_PROBE.format(repo=repo, root=str(tmp_path))
    done = run_program([sys.executable, "-c", probe], cwd=tmp_path, env=cli_env())
    assert done.returncode == 0, done.stderr.decode()
    reports = json.loads(done.stdout.decode().splitlines()[-1])
    # Seven schemas: the project, profile, package and selector files' and the credentials'.
    assert [(r["schemas"] >= 7, r["run_operation_loaded"]) for r in reports] == [(True, True)] * 3


@pytest.mark.parametrize("asked", [True, False])
def test_pool_server_set_up_runs_only_where_asked_and_is_forgotten(asked):
    env = cli_env()
    env.pop("KESTROVAN_POOL_SERVER_SET_UP", None)
    if asked:
        env["KESTROVAN_POOL_SERVER_SET_UP"] = "dbt.adapters.postgres"
    code = (
        "import os, dbt.contracts.project as c, kestrovan; "
        "print(c.Project.json_schema.__func__.cache_info().currsize, "
        "'KESTROVAN_POOL_SERVER_SET_UP' in os.environ)"
    )
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    built, still_asked = done.stdout.decode().split()
    assert (int(built) >= 7, still_asked) == (asked, "False")


def test_duckdb_nodes_run_in_this_process_in_order(shop, recording_pool):
    ids = ["model.shop.stg_products", "model.shop.jinja_text", "model.shop.stg_orders"]
    project = DBTProject(
        dbt_root_path=str(shop),
        dialect=DBTDialect.DUCKDB,
        version=DBTVersion.v1_8,
        manifest_req=True,
    )

    answer = query_preview_parallel(project, ids, limit=1)

    assert recording_pool == []
    products, jinja_text, orders = (rows(form) for form in answer["stdout"])
    assert "product_id" in products[0] and "order_id" in orders[0]
    assert jinja_text == [JINJA_TEXT_ROW]


def test_preview_command_on_postgres(pg_project, pg_built):
    ids = ["model.pg_tiny.braces", "model.pg_tiny.big_numbers"]
    done = run_cli("preview", *ids, *pg_args(pg_project, "--no-recompile"), env=pg_built.env)

    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stderr"]) == (True, "")
    assert [form["errors"] for form in answer["stdout"]] == [[], []]
    assert sorted_rows(answer["stdout"][0], "n") == PG_PREVIEWS[ids[0]]
    assert sorted_rows(answer["stdout"][1], "n") == PG_PREVIEWS[ids[1]]
    assert leftovers(pg_project) == []


def test_quoted_text_spanning_lines_previews_postgres_rows(pg_project, pg_built):
    (pg_project / "models" / "quoted_lines.sql").write_text(QUOTED_LINES_SQL)

    done = run_cli("preview", "model.pg_tiny.quoted_lines", *pg_args(pg_project), env=pg_built.env)

    [form] = one_json_line(done.stdout)["stdout"]
    assert form["errors"] == []
    previewed = rows(form)
    assert [list(row) for row in previewed] == [QUOTED_LINES_COLUMNS]
    assert [tuple(row.values()) for row in previewed] == pg_query(pg_built.facts, QUOTED_LINES_SQL)
    assert leftovers(pg_project) == []


# A model saved with Windows line ends (dbt reads each as a line feed) whose Jinja puts carriage
# returns into literals and a quoted name: dbt compiles them, and the rows hold them.
CR_MODEL = (
    "select 'a{{ \"\\r\" }}b' as s,\r\n"
    "       length('c{{ \"\\r\\n\" }}d') as n,\r\n"
    "       'a{{ \"\\r\" }}b' = 'a\r\nb' as same,\r\n"
    '       1 as "x{{ "\\r" }}y"\r\n'
)
CR_ROWS = [{"s": "a\rb", "n": 4, "same": False, "x\ry": 1}]


@pytest.mark.dbt
@pytest.mark.parametrize("warehouse", ["duckdb", "duckdb-1.4", "postgres"])
def test_carriage_returns_in_quoted_text_are_previewed_as_compiled(request, warehouse):
    root, package, options, env = built_project(request, warehouse)
    node = f"model.{package}.cr_text"
    (root / "models" / "cr_text.sql").write_bytes(CR_MODEL.encode())

    done = run_cli("preview", node, *options, env=env)

    [form] = one_json_line(done.stdout)["stdout"]
    assert form["errors"] == []
    assert rows(form) == CR_ROWS
    assert b"'a\rb'" in compiled_file(root, node).read_bytes()
    assert leftovers(root) == []


@pytest.mark.dbt
def test_a_backslash_where_standard_conforming_strings_is_off(postgres_db, tmp_path, clean_env):
    """An older server's setting: a backslash escapes the quote after it, so the literal spans
    the line break, and no blank goes into it."""
    pg_query(
        postgres_db,
        f"alter database {postgres_db['dbname']} set standard_conforming_strings = off",
    )
    root = pg_project_files(tmp_path)
    sql = "select 'a\\'\n b' as s -- it's\n"
    (root / "models" / "escaped.sql").write_text(sql)

    done = run_cli("preview", "model.pg_tiny.escaped", *pg_args(root), env=pg_env_of(postgres_db))

    [form] = one_json_line(done.stdout)["stdout"]
    assert form["errors"] == []
    assert [tuple(row.values()) for row in rows(form)] == pg_query(postgres_db, sql)
    assert rows(form) == [{"s": "a'\n b"}]


@pytest.mark.dbt
@pytest.mark.parametrize("warehouse", ["duckdb", "postgres"])
def test_a_warehouse_error_names_the_models_line(request, warehouse):
    root, package, options, env = built_project(request, warehouse)
    node = f"model.{package}.misnamed"
    (root / "models" / "misnamed.sql").write_text("select 1 as a,\n  nosuch_col as b\n")

    done = run_cli("preview", node, *options, env=env)

    [form] = one_json_line(done.stdout)["stdout"]
    [record] = form["errors"]
    lines = record["msg"].splitlines()
    [line] = [i for i, text in enumerate(lines) if "LINE" in text]
    # The model's line 2, as the model holds it (after four blanks of the wrapper), and the caret
    # under the name.
    assert lines[line].lstrip().startswith("LINE 2:     ") and "nosuch_col" in lines[line], lines
    assert lines[line + 1].index("^") == lines[line].index("nosuch_col")


# A node id that the project does not have (misspelt) is said so, as lineage says it.
@pytest.mark.dbt
@pytest.mark.parametrize("command", ["preview", "describe", "validate"])
def test_a_misspelt_node_is_no_node_of_the_project(shop, command):
    done = run_cli(command, "model.shop.custmers", *shop_args(shop))

    answer = one_json_line(done.stdout)
    assert answer["success"] is True, answer
    [form] = answer["stdout"]
    assert [(e["type"], e["msg"]) for e in form["errors"]] == [
        ("FileNotFoundError", "Node not found in the model graph: model.shop.custmers")
    ]
    assert leftovers(shop) == []


def test_error_raised_in_a_worker_is_the_failure_answer(pg_project, pg_built):
    # A compiled "file" that cannot be read as text: reading it raises inside the worker.
    compiled = compiled_file(pg_project, "model.pg_tiny.letters")
    compiled.unlink()
    compiled.mkdir()

    done = run_cli(
        "preview",
        "model.pg_tiny.numbers",
        "model.pg_tiny.letters",
        *pg_args(pg_project, "--no-recompile"),
        env=pg_built.env,
    )

    assert done.returncode == 0
    answer = one_json_line(done.stdout)
    assert answer["success"] is False and answer["stdout"] == ""
    # The worker's error arrives whole, file name included.
    assert answer["stderr"] == f"[Errno 21] Is a directory: '{compiled}'"
    assert leftovers(pg_project) == []


# Each worker's query runs for a while, so that the signal finds both of them at work.
SLOW = "select n, pg_sleep(0.2) as pause from generate_series(1, 40) as n\n"


@pytest.mark.parametrize(
    "signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"]
)
def test_stopping_a_pooled_preview_removes_every_worker_macro(pg_project, pg_built, signum, status):
    for name in ("slow_a", "slow_b"):
        (pg_project / "models" / f"{name}.sql").write_text(SLOW)
    argv = [
        sys.executable,
        "-m",
        "kestrovan",
        "preview",
        "model.pg_tiny.slow_a",
        "model.pg_tiny.slow_b",
        *pg_args(pg_project),
    ]
    process = start_program(argv, cwd=pg_project, env=cli_env(pg_built.env))
    wait_for(
        lambda: len(list((pg_project / "macros").glob("*.kestrovan.sql"))) >= 2,
        process,
        "both workers' macros",
    )
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, err.decode(errors="replace")
    assert out == b""
    assert leftovers(pg_project) == []


def start_preview(pg_project, pg_built, names):
    argv = [
        sys.executable,
        "-m",
        "kestrovan",
        "preview",
        *(f"model.pg_tiny.{name}" for name in names),
        *pg_args(pg_project),
    ]
    return start_program(argv, cwd=pg_project, env=cli_env(pg_built.env))


def test_an_interrupt_while_the_workers_start_stops_the_program(pg_project, pg_built):
    process = start_preview(pg_project, pg_built, ["squares", "letters", "numbers"])
    wait_for(lambda: starting_workers(process.pid), process, "start of the workers", pause=0.005)
    process.send_signal(signal.SIGINT)
    out, err = finish(process)
    assert process.returncode == 130, (out + err).decode(errors="replace")
    assert out == b""
    assert leftovers(pg_project) == []


def fork_server_loading(pid):
    """Whether the pools' fork server of process `pid` has begun to load the modules of its workers
    (kestrovan's extension is in its memory) and has not finished (PostgreSQL's driver, loaded
    last, is not)."""
    for child in child_processes(pid):
        try:
            if (
                b"multiprocessing.forkserver"
                not in (Path("/proc") / child / "cmdline").read_bytes()
            ):
                continue
            maps = (Path("/proc") / child / "maps").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue
        return "kestrovan/_core" in maps and "psycopg2" not in maps
    return False


# The terminal's Ctrl-C is a SIGINT to every process of its group: the program, the pool's fork
# server (loading its modules for seconds), its workers and the pool library's resource tracker.
@pytest.mark.parametrize("moment", ["server loading", "workers at work"])
def test_ctrl_c_stops_a_pooled_preview_and_only_the_program_answers_it(
    pg_project, pg_built, moment
):
    """Status 130 and nothing else: no trace of a helper interrupted half-way or stopped by the
    program, no warning of the pool library's; no macro and no process left."""
    for name in ("slow_a", "slow_b"):
        (pg_project / "models" / f"{name}.sql").write_text(SLOW)
    process = start_preview(pg_project, pg_built, ["slow_a", "slow_b"])
    if moment == "server loading":
        wait_for(lambda: fork_server_loading(process.pid), process, "the server's load", pause=0)
    else:
        wait_for(
            lambda: len(list((pg_project / "macros").glob("*.kestrovan.sql"))) >= 2,
            process,
            "both workers' macros",
        )
    os.killpg(process.pid, signal.SIGINT)
    out, err = finish(process)
    assert process.returncode == 130, err.decode(errors="replace")
    assert (out, err) == (b"", b"")
    assert leftovers(pg_project) == []
    assert group_ends(process.pid, 30), live_processes_in_group(process.pid)


def sleeping_queries(facts):
    return pg_query(
        facts,
        "select count(*) from pg_stat_activity where state = 'active' "
        "and query like '%pg_sleep(600)%' and pid <> pg_backend_pid()",
    )[0][0]


# One node runs in the program itself, two in pool workers.
@pytest.mark.parametrize(
    "names, signum, status",
    [
        (["sleepy_a"], signal.SIGINT, 130),
        (["sleepy_a"], signal.SIGTERM, 143),
        (["sleepy_a", "sleepy_b"], signal.SIGINT, 130),
    ],
    ids=["SIGINT-one-node", "SIGTERM-one-node", "SIGINT-pool"],
)
def test_a_signal_during_a_long_query_cancels_it(pg_project, pg_built, names, signum, status):
    for name in names:
        (pg_project / "models" / f"{name}.sql").write_text("select pg_sleep(600) as pause\n")
    process = start_preview(pg_project, pg_built, names)
    wait_for(lambda: sleeping_queries(pg_built.facts) == len(names), process, "running queries")
    process.send_signal(signum)
    out, err = finish(process, timeout=30)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert leftovers(pg_project) == []
    # Cancelled on the server too, not left running there.
    deadline = time.monotonic() + 30
    while sleeping_queries(pg_built.facts) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sleeping_queries(pg_built.facts) == 0


def end_sleeping_queries(facts):
    pg_query(
        facts,
        "select pg_terminate_backend(pid) from pg_stat_activity "
        "where query like '%pg_sleep(600)%' and pid <> pg_backend_pid()",
    )


def macros_of(project):
    return sorted(path.name for path in (project / "macros").iterdir())


# One node runs in the program itself, two in pool workers (their fork server's children).
@pytest.mark.parametrize("names", [["sleepy_a"], ["sleepy_a", "sleepy_b"]], ids=["one", "pool"])
def test_a_preview_killed_leaves_no_process_and_the_next_run_removes_its_macros(
    pg_project, pg_built, names
):
    for name in names:
        (pg_project / "models" / f"{name}.sql").write_text("select pg_sleep(600) as pause\n")
    process = start_preview(pg_project, pg_built, names)
    try:
        wait_for(lambda: sleeping_queries(pg_built.facts) == len(names), process, "the queries")
        os.kill(process.pid, signal.SIGKILL)
        process.wait()
        # Everything the program started ends with it: the pool's server at once, its workers
        # with the bound of any stop (their queries cancelled, their macros removed).
        assert group_ends(process.pid, 40), live_processes_in_group(process.pid)
        if len(names) == 1:
            # The macro and its mark of the run that was killed.
            assert len(leftovers(pg_project)) == 2, leftovers(pg_project)

        done = run_cli("parse", *pg_args(pg_project), cwd=pg_project, env=pg_built.env)

        assert one_json_line(done.stdout)["success"] is True, done.stdout
        assert leftovers(pg_project) == []
    finally:
        end_sleeping_queries(pg_built.facts)


def test_another_run_leaves_a_live_previews_macro_alone(pg_project, pg_built):
    (pg_project / "models" / "sleepy_a.sql").write_text("select pg_sleep(600) as pause\n")
    process = start_preview(pg_project, pg_built, ["sleepy_a"])
    wait_for(lambda: sleeping_queries(pg_built.facts) == 1, process, "the query")
    macros = macros_of(pg_project)
    assert len(macros) == 2, macros

    done = run_cli("parse", *pg_args(pg_project), cwd=pg_project, env=pg_built.env)

    assert one_json_line(done.stdout)["success"] is True, done.stdout
    assert macros_of(pg_project) == macros
    process.send_signal(signal.SIGTERM)
    out, err = finish(process, timeout=30)
    assert process.returncode == 143, (out + err).decode(errors="replace")
    assert leftovers(pg_project) == []


# Previews of the text corpus, judged by the warehouse (tests/cli/preview/text_check.py).
@pytest.mark.dbt
@pytest.mark.parametrize("warehouse, model", text_corpus.cases("preview"))
def test_preview_agrees_with_the_warehouse(text_check, warehouse, model):
    assert text_check.findings("preview", model) == []


@pytest.mark.dbt
@pytest.mark.xdist_group("text_corpus_duckdb")
def test_the_text_corpus_is_every_model_built(text_check_duckdb):
    assert text_check_duckdb.names == text_corpus.models_of("duckdb")
    assert len(text_check_duckdb.names) >= 100


def changed_rows(change):
    """A change of a preview answer's rows (a list of rows, each a list of [name, value])."""

    def apply(entry):
        rows = json.loads(
            entry["preview"], object_pairs_hook=lambda pairs: [list(p) for p in pairs]
        )
        change(rows)
        return {**entry, "preview": json.dumps([dict(row) for row in rows])}

    return apply


def set_value(row, column, value):
    def change(rows):
        rows[row][column][1] = value

    return changed_rows(change)


# One thing of a right answer changed on purpose, and what the check then finds.
WRONG_PREVIEWS = {
    "a value": ("accents", set_value(0, 0, "café\n naïve"), "values"),
    "a line end": ("lf_literal", set_value(0, 0, "line1\r\nline2"), "values"),
    "a number as text": ("numbers_and_booleans", set_value(0, 0, "42"), "values"),
    "a boolean as a number": ("numbers_and_booleans", set_value(0, 1, 1), "values"),
    "a name": (
        "accents",
        changed_rows(lambda rows: rows[0][1].__setitem__(0, "grosse")),
        "columns",
    ),
    "the order of the columns": (
        "accents",
        changed_rows(lambda rows: rows[0].reverse()),
        "columns",
    ),
    "a row lost": ("union_literals", changed_rows(lambda rows: rows.pop()), "1 rows"),
    "a refusal made up": ("accents", made_up_refusal, "refused, but the warehouse takes it"),
    "a refusal kept quiet": (
        "refused_missing_table",
        lambda entry: {"errors": [], "preview": "[]"},
        "given, but the warehouse refuses it",
    ),
    "a refusal in other words": ("refused_missing_table", made_up_refusal, "in other words"),
}


@pytest.mark.dbt
@pytest.mark.xdist_group("text_corpus_duckdb")
@pytest.mark.parametrize("model, change, found", WRONG_PREVIEWS.values(), ids=WRONG_PREVIEWS)
def test_the_preview_check_finds_a_wrong_answer(text_check_duckdb, model, change, found):
    right, wrong = text_check_duckdb.findings_changed("preview", model, change)
    assert right == []
    assert wrong and found in wrong[0], wrong
