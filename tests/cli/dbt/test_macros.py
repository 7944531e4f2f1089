"""Running ad-hoc SQL through a temporary dbt macro: the filled templates, the names one clock
value gives a call, where the macro and result files go, their removal on every exit, SQL that
holds Jinja's own delimiters, and the removal of what runs killed on the way left."""

import errno
import fcntl
import io
import json
import os
import re
import sys
import types
from decimal import Decimal
from pathlib import Path
from types import SimpleNamespace

import agate
import jinja2
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.dbt.macros import generate_and_execute_macro, jinja_raw
from kestrovan.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import (
    StandInProject,
    compiled_file,
    copy_built,
    dbt14_env,
    leftovers,
    shop14_args,
    shop_args,
)
from tests.helpers import fill, one_json_line, project_options, run_cli, start_program, stop


def test_basic_macro_is_three_lines(tmp_path):
    project = StandInProject(tmp_path / "p", "postgres")

    result = generate_and_execute_macro(project, "m", "f", BASIC_MACRO_TEMPLATE, "select 1")

    [run] = project.runs
    name = run.command[1]
    assert run.text == "{% macro " + name + "() %}\nselect 1\n{% endmacro %}"
    assert result == ("", None)


def test_one_clock_value_names_macro_file_and_result(tmp_path):
    target = tmp_path / "p" / "target"
    project = StandInProject(tmp_path / "p", "postgres", answer='[{"a": 1}]', output="dbt says")

    result = generate_and_execute_macro(
        project,
        "mname",
        "mfile",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path=str(target),
        save_file_prefix="res",
        save_file_suffix="txt",
    )

    [run] = project.runs
    moment = re.fullmatch(r"mname_([1-9]\d*)", run.command[1]).group(1)
    assert run.command == ["run-operation", f"mname_{moment}"]
    assert run.file == f"mfile_{moment}.kestrovan.sql"
    assert run.save == str(target / f"res_{moment}.txt")
    assert run.text == (
        f"{{% macro mname_{moment}() %}}\n{{% set preview %}}\nselect 1\n{{% endset %}}\n"
        "{% set results = run_query(preview) %}\n"
        f"{{{{ results.to_json('{run.save}') }}}}\n{{% endmacro %}}"
    )
    assert result == ("dbt says", '[{"a": 1}]')
    assert (run.write_json, run.dbt_cache) == (False, False)
    assert leftovers(tmp_path / "p") == [] and list(target.iterdir()) == []


def test_write_json_and_cache_pass_through_and_macro_args_do_not(tmp_path):
    project = StandInProject(tmp_path / "p", "postgres")
    generate_and_execute_macro(
        project,
        "m",
        "m",
        BASIC_MACRO_TEMPLATE,
        "select 1",
        write_json=True,
        macro_args="{x: 1}",
        dbt_cache=True,
    )
    [run] = project.runs
    assert (run.write_json, run.dbt_cache) == (True, True)
    assert len(run.command) == 2


@pytest.mark.parametrize("missing", ["save_path", "save_file_prefix", "save_file_suffix"])
@pytest.mark.parametrize("value", [None, ""])
def test_no_result_unless_path_prefix_and_suffix_are_all_given(tmp_path, missing, value):
    out_dir = tmp_path / "results"
    given = {"save_path": str(out_dir), "save_file_prefix": "res", "save_file_suffix": "json"}
    given[missing] = value
    project = StandInProject(tmp_path / "p", "postgres", answer="[]")

    result = generate_and_execute_macro(
        project, "m", "m", QUERY_PREVIEW_TEMPLATE, "select 1", **given
    )

    assert result == ("", None)
    assert "to_json('<save_path>')" in project.runs[0].text
    assert not out_dir.exists()


MARKED_SQL = (
    "select '<macro_name>' as a, '<save_path>' as b,\n"
    "       '<macro_contents>' as c -- <macro_name><save_path>"
)


@pytest.mark.parametrize(
    "template", [BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE], ids=["basic", "query-preview"]
)
@pytest.mark.parametrize("with_result", [True, False], ids=["result", "no-result"])
def test_markers_inside_the_contents_stay_as_written(tmp_path, template, with_result):
    project = StandInProject(tmp_path / "p", "postgres", answer="[]")
    result = (
        {"save_path": str(tmp_path / "r"), "save_file_prefix": "s", "save_file_suffix": "json"}
        if with_result
        else {}
    )

    generate_and_execute_macro(project, "m", "m", template, MARKED_SQL, **result)

    [run] = project.runs
    name = run.command[1]
    save = run.save if with_result and template == QUERY_PREVIEW_TEMPLATE else "<save_path>"
    expected = (
        template.replace("<macro_contents>", "\0")
        .replace("<macro_name>", name)
        .replace("<save_path>", save)
        .replace("\0", MARKED_SQL)
    )
    assert run.text == expected
    assert run.text.count(MARKED_SQL) == 1


def test_markers_in_a_previewed_query_reach_the_warehouse_unchanged(shop):
    project = DBTProject(
        dbt_root_path=str(shop), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )

    output, saved = generate_and_execute_macro(
        project,
        "preview",
        "preview",
        QUERY_PREVIEW_TEMPLATE,
        jinja_raw(MARKED_SQL),
        save_path=str(shop / "target"),
        save_file_prefix="preview",
        save_file_suffix="json",
    )

    assert json.loads(saved) == [
        {"a": "<macro_name>", "b": "<save_path>", "c": "<macro_contents>"}
    ], output


def test_relative_directories_lie_under_the_root_and_stay(tmp_path):
    root = tmp_path / "p"
    project = StandInProject(root, "postgres", answer="[]")
    project.macro_path = "custom/macros"

    generate_and_execute_macro(
        project,
        "m",
        "m",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path="out/results",
        save_file_prefix="s",
        save_file_suffix="json",
    )

    [run] = project.runs
    assert Path(run.save).parent == root / "out" / "results"
    assert (root / "custom" / "macros").is_dir() and (root / "out" / "results").is_dir()
    assert list((root / "custom" / "macros").iterdir()) == []
    assert list((root / "out" / "results").iterdir()) == []


def test_absolute_macro_directory_inside_the_project_is_used(tmp_path):
    inside = tmp_path / "p" / "shared" / "macros"
    project = StandInProject(tmp_path / "p", "postgres")
    project.macro_path = str(inside)

    generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert inside.is_dir() and list(inside.iterdir()) == []
    assert project.runs[0].file.endswith(".kestrovan.sql")


@pytest.mark.parametrize("reached", ["by its path", "through a link in the project"])
def test_a_macro_directory_outside_the_project_takes_no_macro(tmp_path, reached):
    # A folder of macros shared by several projects is others': nothing is written there.
    shared = tmp_path / "shared_macros"
    shared.mkdir()
    (shared / "common.sql").write_text("{% macro common() %}1{% endmacro %}\n")
    project = StandInProject(tmp_path / "p", "postgres")
    if reached == "by its path":
        project.macro_path = str(tmp_path / "p" / ".." / "shared_macros")
        folder = shared
    else:
        folder = Path(project.macro_path)
        folder.symlink_to(shared)

    with pytest.raises(ValueError) as raised:
        generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert str(raised.value) == (
        f"'{folder}' cannot hold a temporary macro: it lies outside the project '{tmp_path / 'p'}'"
    )
    assert project.runs == []
    assert [p.name for p in shared.iterdir()] == ["common.sql"]


def test_a_full_disk_is_told_on_the_macro_folder(small_disk):
    # The macro file is the program's own, gone by the time the error is read.
    project = StandInProject(small_disk / "p", "postgres")
    macros = Path(project.macro_path)
    macros.mkdir()
    fill(small_disk, 0)

    with pytest.raises(OSError) as raised:
        generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "x" * 20000)

    assert str(raised.value) == f"[Errno {errno.ENOSPC}] No space left on device: '{macros}'"
    assert project.runs == [] and list(macros.iterdir()) == []


def answer_then_raise(run):
    Path(run.save).write_text("[]")
    raise RuntimeError("dbt blew up")


@pytest.mark.parametrize(
    "answer, output, success",
    [
        ('[{"a": 1}]', "ok", True),
        (None, "Encountered an error:\nDatabase Error\n  no such table", False),
        (answer_then_raise, "", True),
    ],
    ids=["success", "dbt-failure", "raised"],
)
def test_no_file_is_left_behind(tmp_path, answer, output, success):
    project = StandInProject(
        tmp_path / "p", "postgres", answer=answer, output=output, success=success
    )
    target = tmp_path / "p" / "target"

    def call():
        return generate_and_execute_macro(
            project,
            "preview",
            "preview",
            QUERY_PREVIEW_TEMPLATE,
            "select 1",
            save_path=str(target),
            save_file_prefix="preview",
            save_file_suffix="json",
        )

    if callable(answer):
        with pytest.raises(RuntimeError, match="dbt blew up"):
            call()
    else:
        assert call() == (output, answer)
    assert leftovers(tmp_path / "p") == []
    assert list(target.iterdir()) == []


TRICKY = [
    "select '{{ x }}' as a",
    "select '{% if x %}' as b -- {# not a comment #}",
    "select 'endraw' as c, '{% endraw %}' as d, '{%- endraw -%}' as e",
    "select '{% raw %}{{ y }}{% endraw %}' as f",
    # Jinja takes every line break for a line feed, in a raw block too.
    "select 'a\r\nb' as g,\r\n'c\rd' as h\r",
    "plain sql with no delimiters",
    "",
]


@pytest.mark.parametrize("sql", TRICKY)
def test_jinja_raw_renders_back_to_the_sql(sql):
    assert jinja2.Environment().from_string(jinja_raw(sql)).render() == sql


def test_sql_with_jinja_delimiters_runs_in_duckdb_and_saves_to_a_quoted_path(shop, tmp_path):
    sql = (
        "select '{{ x }}' as a, '{% if y %}' as b, '{# z #}' as c,\n"
        "       '{% endraw %}' as d, 'it''s' as e -- {{ comment }}\n"
    )
    save_dir = tmp_path / "it's a \\ dir"
    project = DBTProject(
        dbt_root_path=str(shop), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )

    output, saved = generate_and_execute_macro(
        project,
        "preview",
        "preview",
        QUERY_PREVIEW_TEMPLATE,
        jinja_raw(sql),
        save_path=str(save_dir),
        save_file_prefix="preview",
        save_file_suffix="json",
    )

    assert json.loads(saved) == [
        {"a": "{{ x }}", "b": "{% if y %}", "c": "{# z #}", "d": "{% endraw %}", "e": "it's"}
    ], output
    assert list(save_dir.iterdir()) == []
    assert leftovers(shop) == []


def test_query_failing_in_the_warehouse(shop):
    project = DBTProject(
        dbt_root_path=str(shop), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )

    output, saved = generate_and_execute_macro(
        project,
        "preview",
        "preview",
        QUERY_PREVIEW_TEMPLATE,
        "select * from no_such_table",
        save_path=str(shop / "target"),
        save_file_prefix="preview",
        save_file_suffix="json",
    )

    assert saved is None
    assert "no_such_table" in output and "Error" in output
    assert leftovers(shop) == []


class NeighbourGoneProject(StandInProject):
    """The first runs fail the way dbt does when another worker's temporary macro vanished
    between dbt's listing of the macro directory and its read of the file."""

    def __init__(self, *args, failures, missing="preview_1.kestrovan.sql", **kwargs):
        super().__init__(*args, **kwargs)
        self.failures = failures
        self.missing = missing

    def run_dbt_command(self, command, **kwargs):
        super().run_dbt_command(command, **kwargs)
        if len(self.runs) <= self.failures:
            name = self.missing or self.runs[-1].file
            gone = Path(self.dbt_root_path, "macros", name)
            return (
                f"Encountered an error:\n[Errno 2] No such file or directory: '{gone}'\n",
                "",
                False,
            )
        return ("done", "", True)


@pytest.mark.parametrize(
    "failures, runs, output", [(1, 2, "done"), (2, 3, "done"), (5, 3, "Encountered an error")]
)
def test_a_run_spoilt_by_another_workers_macro_is_tried_again(tmp_path, failures, runs, output):
    project = NeighbourGoneProject(tmp_path / "p", "postgres", failures=failures)

    out, _ = generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert len(project.runs) == runs
    assert out.startswith(output)
    assert leftovers(tmp_path / "p") == []


def test_a_failure_naming_its_own_macro_is_not_tried_again(tmp_path):
    project = NeighbourGoneProject(tmp_path / "p", "postgres", failures=1, missing=None)

    generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert len(project.runs) == 1


DUCKDB_LOCKED = (
    "Encountered an error:\nRuntime Error\n  IO Error: Could not set lock on file "
    '"/p/shop.duckdb": Conflicting lock is held in /usr/bin/python3 (PID 4242).\n'
)


class LockedDatabaseProject(StandInProject):
    """The first `locked` runs find the database file locked by another process."""

    def __init__(self, *args, locked, **kwargs):
        super().__init__(*args, **kwargs)
        self.locked = locked

    def run_dbt_command(self, command, **kwargs):
        answer = super().run_dbt_command(command, **kwargs)
        if len(self.runs) <= self.locked:
            return (DUCKDB_LOCKED, "", False)
        return answer


@pytest.fixture
def pauses(monkeypatch):
    """The pauses between runs, recorded (and taken: the wait is measured on the clock)."""
    import time

    taken = []
    real_sleep = time.sleep

    def sleep(seconds):
        taken.append(seconds)
        real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return taken


def test_a_run_that_found_the_database_locked_is_tried_again(tmp_path, pauses):
    project = LockedDatabaseProject(
        tmp_path / "p", "duckdb", locked=3, answer='[{"a": 1}]', output="done"
    )

    result = generate_and_execute_macro(
        project,
        "m",
        "m",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path=str(tmp_path / "r"),
        save_file_prefix="s",
        save_file_suffix="json",
    )

    assert result == ("done", '[{"a": 1}]')
    assert len(project.runs) == 4 and len(pauses) == 3
    assert leftovers(tmp_path / "p") == []


def test_the_wait_for_a_locked_database_is_bounded(tmp_path, pauses):
    project = LockedDatabaseProject(tmp_path / "p", "duckdb", locked=10**6)

    output, saved = generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    # dbt's failure stands after a few seconds of pauses, none of them long.
    assert (output, saved) == (DUCKDB_LOCKED, None)
    assert 5 <= sum(pauses) <= 15 and max(pauses) <= 1
    assert leftovers(tmp_path / "p") == []


# A query result as a warehouse driver hands it to dbt: Python ints, decimals, floats, nulls,
# booleans and text.
RESULT_NAMES = ["whole", "money", "real", "sometimes", "flag", "label"]
RESULT_ROWS = [
    {
        "whole": 1,
        "money": Decimal("2.50"),
        "real": 3.0,
        "sometimes": None,
        "flag": True,
        "label": "x",
    },
    {
        "whole": 2,
        "money": Decimal("1.25"),
        "real": 0.5,
        "sometimes": 4,
        "flag": False,
        "label": "y",
    },
]


class Number(agate.Number):
    """dbt's number type: a boolean is not a number."""

    def cast(self, d):
        if type(d) is bool:
            raise agate.CastError("Do not cast True to 1 or False to 0.")
        return super().cast(d)


def dbt15_agate_helper():
    """A stand-in for dbt 1.5's `dbt.clients.agate_helper`: the type tester it infers a query
    result's column types with knows numbers (as decimals), booleans and text, and no type of its
    own for whole numbers; dbt's adapters build a result with `table_from_data_flat`, which reads
    the module's tester when it is called."""
    helper = types.ModuleType("dbt.clients.agate_helper")

    def build_type_tester(text_columns, string_null_values=("null", "")):
        kinds = [
            Number(null_values=("null", "")),
            agate.Boolean(true_values=("true",), false_values=("false",), null_values=("null", "")),
            agate.Text(null_values=string_null_values),
        ]
        force = {k: agate.Text(null_values=string_null_values) for k in text_columns}
        return agate.TypeTester(force=force, types=kinds)

    def table_from_data_flat(data, column_names):
        rows = [[row[name] for name in column_names] for row in data]
        text = {name for row in data for name in column_names if isinstance(row[name], str)}
        tester = helper.build_type_tester(text, string_null_values=())
        return agate.Table(rows, column_names, column_types=tester)

    helper.build_type_tester = build_type_tester
    helper.DEFAULT_TYPE_TESTER = build_type_tester(())
    helper.table_from_data_flat = table_from_data_flat
    return helper


def result_json(table):
    out = io.StringIO()
    table.to_json(out)
    return out.getvalue()


@pytest.mark.parametrize(
    "dbt1_5, own_integer_type, whole_numbers",
    [(True, False, True), (False, False, False), (True, True, False)],
    ids=["dbt 1.5 in-process", "dbt before 1.5", "dbt with its own integer type"],
)
def test_whole_numbers_are_written_as_dbt_1_6_writes_them(
    tmp_path, monkeypatch, dbt1_5, own_integer_type, whole_numbers
):
    """dbt 1.5 writes an integer column of a query result as 1.0, 2.0; dbt 1.6 to 1.8 as 1, 2. A
    macro that dbt 1.5 runs in this process gets the result file dbt 1.8 writes for the same rows,
    and dbt's module is as it was after the run. A run in a dbt child process (before 1.5) leaves
    this process's dbt alone (the macro writes its rows itself there, see below), and a dbt that
    knows whole numbers itself is left to dbt."""
    from dbt_common.clients import agate_helper as dbt18_helper

    helper = dbt15_agate_helper()
    if own_integer_type:
        helper.Integer = object
    monkeypatch.setitem(sys.modules, "dbt.clients.agate_helper", helper)
    original = (helper.build_type_tester, helper.DEFAULT_TYPE_TESTER)
    untouched = []

    def answer(run):
        untouched.append((helper.build_type_tester, helper.DEFAULT_TYPE_TESTER) == original)
        return result_json(helper.table_from_data_flat(RESULT_ROWS, RESULT_NAMES))

    project = StandInProject(tmp_path / "p", "duckdb", answer=answer)
    project.dbt1_5 = dbt1_5
    _, saved = generate_and_execute_macro(
        project,
        "preview",
        "preview",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path=str(tmp_path / "p" / "target"),
        save_file_prefix="preview",
        save_file_suffix="json",
    )
    dbt18 = result_json(dbt18_helper.table_from_data_flat(RESULT_ROWS, RESULT_NAMES))
    assert json.loads(dbt18)[1]["sometimes"] == 4
    assert (saved == dbt18) is whole_numbers
    if not whole_numbers:
        assert json.loads(saved)[0]["whole"] == 1.0 and '"whole": 1.0' in saved
    assert untouched == [not whole_numbers]
    assert (helper.build_type_tester, helper.DEFAULT_TYPE_TESTER) == original


# Result columns of each kind: whole numbers (one beyond what a float holds exactly, one beyond 64
# bits), decimals, doubles (whole ones too, and one that a float writes with an exponent), nulls,
# a column of nulls alone, text beyond ASCII and text that reads as a number, booleans and dates.
KINDS_SQL = """select 1 as whole, cast(9007199254740993 as bigint) as big,
    cast(170141183460469231731687303715884105727 as hugeint) as huge,
    cast(2.50 as decimal(10, 2)) as money, cast(3.0 as double) as real_number,
    cast(4.0 as double) as whole_double, cast(1e16 as double) as large_double,
    cast(null as integer) as sometimes, cast(null as varchar) as never, 'Zoë ✓ "q"' as label,
    '007' as code, true as flag, date '2024-01-03' as day
union all
select -2, -9007199254740993, 0, 1.25, 0.5, 8.0, 2.5e-7, 4, null, 'y', '1.50', false, null
"""


@pytest.mark.parametrize(
    "sql",
    [KINDS_SQL, "select 1 as only_value\n", KINDS_SQL + "limit 0\n"],
    ids=["each kind", "one value", "no rows"],
)
def test_a_preview_on_dbt_1_4_is_the_bytes_of_dbt_1_8(
    built_shop, built_shop_14, tmp_path, clean_env, sql
):
    """dbt 1.4 runs the macro in a child process whose own writer writes every number as a float:
    the rows the macro writes itself there are the same bytes as dbt 1.8's."""
    answers = []
    for built, options, env in [
        (built_shop, shop_args, None),
        (built_shop_14, shop14_args, dbt14_env()),
    ]:
        root = copy_built(built, tmp_path, options.__name__)
        compiled_file(root, "model.shop.customers").write_text(sql)
        done = run_cli("preview", "model.shop.customers", *options(root, "--no-recompile"), env=env)
        assert done.returncode == 0, done.stderr.decode()
        answers.append(done.stdout)
        assert leftovers(root) == []
    assert answers[1] == answers[0]
    [form] = one_json_line(answers[1])["stdout"]
    assert form["errors"] == []
    if sql == KINDS_SQL:
        assert '"big": 9007199254740993, ' in form["preview"]
        assert json.loads(form["preview"]) == [
            {
                "whole": 1,
                "big": 9007199254740993,
                "huge": 2**127 - 1,
                "money": 2.5,
                "real_number": 3.0,
                "whole_double": 4.0,
                "large_double": 1e16,
                "sometimes": None,
                "never": None,
                "label": 'Zoë ✓ "q"',
                "code": "007",
                "flag": True,
                "day": "2024-01-03",
            },
            {
                "whole": -2,
                "big": -9007199254740993,
                "huge": 0,
                "money": 1.25,
                "real_number": 0.5,
                "whole_double": 8.0,
                "large_double": 2.5e-7,
                "sometimes": 4,
                "never": None,
                "label": "y",
                "code": "1.50",
                "flag": False,
                "day": None,
            },
        ]


def test_a_run_marks_its_files_as_its_own_while_it_lasts(tmp_path):
    seen = {}

    def answer(run):
        [mark] = Path(project.dbt_root_path, project.macro_path).glob(".*")
        seen["mark"], seen["names"] = mark.name, mark.read_text()
        # Held by the run: another holder's attempt fails.
        with open(mark) as file, pytest.raises(BlockingIOError):
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return "[]"

    project = StandInProject(tmp_path / "p", "postgres", answer=answer)
    generate_and_execute_macro(
        project,
        "m",
        "f",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path=str(tmp_path / "r"),
        save_file_prefix="s",
        save_file_suffix="json",
    )

    [run] = project.runs
    assert seen == {"mark": f".{run.file}.owner", "names": run.save}
    assert leftovers(tmp_path / "p") == [] and list((tmp_path / "r").iterdir()) == []


HOLD_LOCK = """
import fcntl, sys, time
file = open(sys.argv[1])
fcntl.flock(file, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""

NAME = "preview_1765000000000000001"


@pytest.fixture
def swept(make_root, tmp_path, monkeypatch):
    """A project run with a stand-in `dbt` (it does nothing) and the leftovers of earlier runs in
    its folders; swept() runs dbt once and answers which of `files` are still there."""
    root = make_root()
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "dbt").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    project = DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.4")
    macros = Path(project.macro_path)
    target = Path(project.target_path)
    macros.mkdir()
    target.mkdir()

    def sweep(files):
        assert tuple(project.run_dbt_command(["debug"])) == ("", "", True)
        return sorted(name for name, path in files.items() if os.path.lexists(path))

    return SimpleNamespace(root=root, macros=macros, target=target, sweep=sweep)


def leave(swept, name=NAME, result=None, result_file=None):
    """What a run left: its macro, its half-written copy, its result file (`result_file` in the
    target folder, `name`.json by default) and its mark (naming `result`, the result file by
    default)."""
    files = {
        "macro": swept.macros / f"{name}.kestrovan.sql",
        "copy": swept.macros / f".{name}.kestrovan.sql.writingAb12Cd",
        "result": swept.target / (result_file or f"{name}.json"),
        "mark": swept.macros / f".{name}.kestrovan.sql.owner",
    }
    for key in ("macro", "copy", "result"):
        files[key].write_text("left over")
    files["mark"].write_text(str(result or files["result"]))
    return files


# A preview writes its result beside the manifest (here in the target folder), describe and
# validate theirs in the target folder under "test".
@pytest.mark.parametrize(
    "name, result_file",
    [
        (NAME, f"{NAME}.json"),
        ("describe_1765000000000000004", "test_1765000000000000004.json"),
        ("validate_1765000000000000005", "test_1765000000000000005.json"),
    ],
)
def test_what_a_killed_run_left_is_removed_by_the_next_run(swept, name, result_file):
    assert swept.sweep(leave(swept, name, result_file=result_file)) == []


def test_a_live_runs_files_are_left_alone(swept):
    files = leave(swept)
    holder = start_program([sys.executable, "-c", HOLD_LOCK, str(files["mark"])])
    try:
        assert holder.stdout.readline() == b"held\n"
        assert swept.sweep(files) == sorted(files)
    finally:
        stop(holder)
    assert swept.sweep(files) == []


def test_files_that_are_not_provably_a_dead_runs_are_left_alone(swept, tmp_path):
    # Named like a temporary macro, without a mark: the user's own.
    unmarked = {"macro": swept.macros / f"{NAME}.kestrovan.sql"}
    unmarked["macro"].write_text("{% macro mine() %}{% endmacro %}")
    # A mark of a name that is no temporary macro's.
    odd = leave(swept, name="notes")
    # A mark naming a file of another name: that file is not the run's.
    elsewhere = tmp_path / "keep.json"
    elsewhere.write_text("{}")
    named = leave(swept, name="describe_1765000000000000002", result=elsewhere)
    # A link in the macro's place, to a file of the user's.
    linked = leave(
        swept, name="validate_1765000000000000003", result_file="test_1765000000000000003.json"
    )
    linked["macro"].unlink()
    os.symlink(elsewhere, linked["macro"])

    assert swept.sweep(unmarked) == ["macro"]
    assert swept.sweep(odd) == sorted(odd)
    assert swept.sweep(named) == ["result"] and elsewhere.read_text() == "{}"
    assert swept.sweep(linked) == ["macro"] and os.path.islink(linked["macro"])


def as_link(mark, aside):
    aside.write_text(mark.read_text())
    mark.unlink()
    os.symlink(aside, mark)


def as_pipe(mark, aside):
    mark.unlink()
    os.mkfifo(mark)


def as_folder(mark, aside):
    mark.unlink()
    mark.mkdir()


@pytest.mark.parametrize("make", [as_link, as_pipe, as_folder])
def test_a_mark_that_is_no_regular_file_is_no_proof(swept, tmp_path, make):
    # Nothing opens a pipe for good, and a link's target is not taken for the mark.
    files = leave(swept)
    make(files["mark"], tmp_path / "aside")
    assert swept.sweep(files) == sorted(files)


def user_file(path, text="the user's own, été 2024"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def outside(swept, tmp_path):
    return user_file(tmp_path / "home" / "rapport_été_2024.txt")


def model(swept, tmp_path):
    return user_file(swept.root / "models" / "sales_2024.sql", "select 1 as été\n")


def of_another_prefix(swept, tmp_path):
    return user_file(swept.target / "report_2024.json")


def of_another_clock(swept, tmp_path):
    return user_file(swept.target / "preview_2025.json")


def folder(swept, tmp_path):
    named = swept.target / "preview_2024.json"
    user_file(named / "inside.txt")
    return named


def link(swept, tmp_path):
    named = swept.target / "preview_2024.json"
    os.symlink(outside(swept, tmp_path), named)
    return named


def tree(path):
    """What is at `path`, a link not followed: its kind and content, a folder's whole."""
    if os.path.islink(path):
        return ("link", os.readlink(path), tree(Path(os.readlink(path))))
    if path.is_dir():
        return ("folder", {child.name: tree(child) for child in sorted(path.iterdir())})
    return ("file", path.read_bytes()) if path.exists() else None


@pytest.mark.parametrize(
    "make", [outside, model, of_another_prefix, of_another_clock, folder, link]
)
def test_what_a_mark_names_is_never_removed_unless_its_run_wrote_it(swept, tmp_path, make):
    # A mark dropped into the project (a cloned repository, a contributor's pull request) by
    # anyone: it goes, and with it the temporary macro of its own name, never what it names.
    named = make(swept, tmp_path)
    before = tree(named)
    mark = swept.macros / ".q_2024.kestrovan.sql.owner"
    mark.write_text(str(named))
    macro = swept.macros / "q_2024.kestrovan.sql"
    macro.write_text("{% macro q_2024() %}{% endmacro %}")

    assert swept.sweep({"mark": mark, "macro": macro, "named": named}) == ["named"]
    assert tree(named) == before


@pytest.mark.dbt
def test_a_mark_in_a_real_project_removes_no_file_of_the_user(tiny_project, tmp_path):
    home = user_file(tmp_path / "home" / "report_2024.txt")
    model = tiny_project / "models" / "sales_2024.sql"
    model.write_text("select 1 as one\n")
    macros = tiny_project / "macros"
    macros.mkdir(exist_ok=True)
    (macros / ".q_2024.kestrovan.sql.owner").write_text(str(home))
    (macros / ".p_2024.kestrovan.sql.owner").write_text(str(model))

    done = run_cli("parse", *project_options(tiny_project), cwd=tiny_project)

    assert one_json_line(done.stdout)["success"] is True, done.stdout
    assert home.read_text() == "the user's own, été 2024"
    assert model.read_text() == "select 1 as one\n"
    assert list(macros.iterdir()) == []


@pytest.mark.dbt
@pytest.mark.parametrize("command", ["preview", "describe", "validate"])
def test_a_read_only_project_cannot_take_the_macro_and_its_folder_is_named(
    read_only_project, command
):
    project, outside = read_only_project
    env = {"DBT_PROFILES_DIR": str(outside), "DBT_LOG_PATH": str(outside / "logs")}
    options = project_options(project, target=outside / "target")

    done = run_cli(command, "model.tiny.stg_items", *options, env=env)

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout) == {
        "success": False,
        "stdout": "",
        "stderr": f"'{project / 'macros'}' cannot hold a temporary macro: Read-only file system",
    }


@pytest.mark.dbt
def test_a_project_whose_macros_lie_outside_it_is_told_why_no_macro_runs(tiny_project, tmp_path):
    shared = tmp_path / "shared_macros"
    shared.mkdir()
    (shared / "common.sql").write_text("{% macro common() %}1{% endmacro %}\n")
    yml = tiny_project / "dbt_project.yml"
    yml.write_text(yml.read_text().replace('["macros"]', '["../shared_macros"]'))

    done = run_cli("preview", "model.tiny.stg_items", *project_options(tiny_project))

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout) == {
        "success": False,
        "stdout": "",
        "stderr": f"'{shared}' cannot hold a temporary macro: "
        f"it lies outside the project '{tiny_project}'",
    }
    assert [p.name for p in shared.iterdir()] == ["common.sql"]
