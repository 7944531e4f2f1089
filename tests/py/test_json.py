"""The one-line answer: JSON text with Python's json.dumps defaults (ASCII, escapes, NaN and
infinities as Python writes them, members of text-valued enums as their text) on one line."""

import json

import pytest

import kestrovan.cli.main as cli_main
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion


@pytest.mark.parametrize(
    "value, line",
    [
        (
            {"success": True, "stdout": "caf\u00e9\nline", "stderr": ""},
            '{"success": true, "stdout": "caf\\u00e9\\nline", "stderr": ""}',
        ),
        ({"s": '\U0001f600 \x7f /\t"\\'}, '{"s": "\\ud83d\\ude00 \\u007f /\\t\\"\\\\"}'),
        (
            {"f": [1e-05, 1e16, 0.25, 0.0, 1.0, 100, float("nan"), float("inf"), -float("inf")]},
            '{"f": [1e-05, 1e+16, 0.25, 0.0, 1.0, 100, NaN, Infinity, -Infinity]}',
        ),
        ({"n": None, "b": False, "l": []}, '{"n": null, "b": false, "l": []}'),
    ],
)
def test_print_result_is_one_ascii_line(capsys, value, line):
    cli_main.print_result(value)
    out = capsys.readouterr().out
    assert out == line + "\n"
    assert json.loads(out) == json.loads(line)


def test_members_print_as_their_text(capsys):
    cli_main.print_result({"dialect": DBTDialect.POSTGRES, "version": DBTVersion.v1_8})
    assert capsys.readouterr().out == '{"dialect": "postgres", "version": "1.8"}\n'
