"""Running the program: its one answer line, and the application module run as the program."""

import json

import pytest

import kestrovan.cli.main as cli_main
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from tests.cli.main.command_line import BANNER
from tests.helpers import cli_env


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


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["--version"], 0, BANNER, b""),
        (["lineage"], 2, b"", b"Missing"),
    ],
)
def test_application_module_runs_as_the_program(args, status, out, err):
    import sys

    from tests.helpers import run_program

    done = run_program(
        [sys.executable, "-m", "kestrovan.cli.main", *args], env=cli_env(), timeout=300
    )
    assert done.returncode == status, done.stderr
    assert done.stdout == out
    assert err in done.stderr
    assert b"Warning" not in done.stderr and b"__spec__" not in done.stderr
