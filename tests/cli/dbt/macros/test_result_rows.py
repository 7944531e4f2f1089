"""A query result's rows in the result file as dbt 1.6 to 1.8 write them, on dbt 1.5 in this
process and on dbt before 1.5 in a child process."""

import io
import json
import sys
import types
from decimal import Decimal

import agate
import pytest

from kestrovan.cli.dbt.macros import generate_and_execute_macro
from kestrovan.cli.dbt.templates import QUERY_PREVIEW_TEMPLATE
from tests.cli.preview.warehouse_projects import (
    StandInProject,
    compiled_file,
    copy_built,
    dbt14_env,
    leftovers,
    shop14_args,
    shop_args,
)
from tests.helpers import one_json_line, run_cli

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
