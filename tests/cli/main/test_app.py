"""The application: usage errors, --version, what a start loads, the values that reach each
sub-command's body from the command line or the environment, and tokens never shown."""

import subprocess
import sys

import click
import pytest
from typer.testing import CliRunner

import kestrovan.cli.main as cli_main
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from tests.cli.main.command_line import BANNER, TOKEN_SETTINGS
from tests.helpers import cli_env, run_cli

PROJECT = ["--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb", "--version", "1.7"]
FILTER_KINDS = ["as_is", "transform", "filter", "having", "qualify", "group_by", "join_key"]


@pytest.mark.parametrize(
    "args", [["--version"], ["--version", "lineage"], ["--version", "nope", "--whatever"]]
)
def test_version_banner(args):
    done = run_cli(*args)
    assert done.returncode == 0
    assert done.stdout == BANNER


LOADED_AFTER = """
import sys
sys.argv = ["kestrovan", *{args!r}]
from kestrovan.__main__ import run
try:
    run()
except SystemExit:
    pass
print(" ".join(sorted({{m.split(".")[0] for m in sys.modules if m.split(".")[0] in
                       ("sqlglot", "rich", "ruamel")}})), file=sys.stderr)
"""


@pytest.mark.parametrize(
    "args, loaded",
    [
        # The version banner needs neither the SQL library, rich output nor the YAML library.
        (["--version"], ""),
        # Help and usage errors are formatted by rich, which is then loaded.
        (["--help"], "rich"),
        (["lineage"], "rich"),
    ],
)
def test_what_a_start_loads(args, loaded):
    done = subprocess.run(
        [sys.executable, "-c", LOADED_AFTER.format(args=args)],
        env=cli_env(),
        capture_output=True,
        timeout=300,
    )
    assert done.stderr.decode().splitlines()[-1] == loaded, done.stderr.decode()


USAGE_ERRORS = {
    "no arguments": [],
    "unknown sub-command": ["lineages"],
    "unknown top-level option": ["--verbose", "parse", *PROJECT],
    "missing node id": ["lineage", *PROJECT],
    "missing option": ["parse", "--project-dir", "p", "--target-dir", "t", "--dialect", "duckdb"],
    "version without value": ["parse", "--version"],
    "write-yaml has no version": ["write-yaml", "--yaml-file-path", "f", "--version", "1.7"],
    "ci has no version": [
        "ci",
        "--org-id",
        "o",
        "--github-token",
        "g",
        "--token",
        "t",
        "--version",
        "1.7",
    ],
    "dialect in capitals": [
        "parse",
        "--project-dir",
        "p",
        "--target-dir",
        "t",
        "--dialect",
        "DuckDB",
        "--version",
        "1.7",
    ],
    "dialect with a blank": [
        "parse",
        "--project-dir",
        "p",
        "--target-dir",
        "t",
        "--dialect",
        " duckdb",
        "--version",
        "1.7",
    ],
    "version 1.9": [
        "parse",
        "--project-dir",
        "p",
        "--target-dir",
        "t",
        "--dialect",
        "duckdb",
        "--version",
        "1.9",
    ],
    "version with patch": ["install-dbt", "--dialect", "duckdb", "--version", "1.8.0"],
    "limit not an integer": ["preview", "m", *PROJECT, "--limit", "ten"],
    "flag with a value": ["lineage", "a", *PROJECT, "--table-only=true"],
    "surplus word": ["parse", *PROJECT, "extra"],
    "unknown option": ["parse", *PROJECT, "--select", "a"],
    "option at the end without value": ["preview", "m", *PROJECT, "--limit"],
}


@pytest.mark.parametrize("args", list(USAGE_ERRORS.values()), ids=list(USAGE_ERRORS))
def test_usage_errors_exit_2_with_nothing_on_stdout(args):
    done = run_cli(*args)
    assert done.returncode == 2, done.stderr.decode()
    assert done.stdout == b""
    assert done.stderr


@pytest.mark.parametrize("args", [["--help"], ["get", "--help"], ["lineage", "--help"]])
def test_help_exits_0_without_running_a_body(args):
    done = run_cli(*args)
    assert done.returncode == 0
    assert b"Usage" in done.stdout
    assert b"not available" not in done.stderr


def test_lineage_help_lists_the_filter_kinds():
    done = run_cli("lineage", "--help")
    assert done.returncode == 0
    shown = unwrapped(done.stdout)
    assert all(kind in shown for kind in FILTER_KINDS), shown


@pytest.mark.parametrize("word", ["bogus_kind", "AS_IS", "filters", ""])
def test_unknown_filter_kind_is_a_usage_error_naming_it_and_the_kinds(word):
    done = run_cli("lineage", "a", *PROJECT, "--filter", "as_is", "--filter", word)
    assert (done.returncode, done.stdout) == (2, b""), done.stderr.decode()
    message = unwrapped(done.stderr)
    assert message.startswith("Usage: kestrovan lineage [OPTIONS]")
    listed = ", ".join(f"'{kind}'" for kind in FILTER_KINDS)
    assert f"Invalid value for '--filter': '{word}' is not one of {listed}." in message


# In-process runs with a recording body in place of the real one.
@pytest.fixture
def record(monkeypatch):
    calls = []

    def use(name):
        command = getattr(cli_main, name.replace("-", "_"))

        def body(**kwargs):
            if "ctx" in kwargs:
                kwargs["extra"] = list(kwargs.pop("ctx").args)
            calls.append(kwargs)

        monkeypatch.setattr(command, "body", body)

    def invoke(*args):
        use(args[0])
        result = CliRunner().invoke(cli_main.app, list(args))
        assert result.exit_code == 0, (result.output, result.exception)
        assert len(calls) == 1
        return calls[-1]

    return invoke


def test_members_reach_the_body(record):
    got = record(
        "parse",
        "--project-dir",
        "p",
        "--target-dir",
        "t",
        "--dialect",
        "duckdb",
        "--version",
        "1.7",
    )
    assert got["dialect"] is DBTDialect.DUCKDB and got["version"] is DBTVersion.v1_7
    assert got["project_dir"] == "p" and got["target_dir"] == "t"


@pytest.mark.parametrize(
    "args, expected",
    [
        (["preview", "m", *PROJECT, "--limit=0"], {"limit": 0, "node_id": ["m"]}),
        (["preview", "m", *PROJECT, "--limit", "-5"], {"limit": -5}),
        (
            ["preview", "m", *PROJECT],
            {"limit": 100, "recompile": True, "deferral_target_dir": None},
        ),
        (["preview", "m", *PROJECT, "--limit", "5", "--limit", "7"], {"limit": 7}),
        (["validate", "m", *PROJECT, "--no-recompile", "--recompile"], {"recompile": True}),
        (
            ["validate", "m", *PROJECT, "--no-recompile"],
            {"recompile": False, "only_check_database": True},
        ),
        (
            ["lineage", "a", "--filter", "as_is", *PROJECT, "b", "--filter", "join_key"],
            {
                "node_id": ["a", "b"],
                "filter": ["as_is", "join_key"],
                "predecessor_depth": 1,
                "successor_depth": 1,
                "table_only": False,
            },
        ),
        (["lineage", "a", *PROJECT], {"filter": []}),
        (
            ["lineage", "a", *PROJECT, *(w for kind in FILTER_KINDS for w in ("--filter", kind))],
            {"filter": FILTER_KINDS},
        ),
        (
            ["lineage", "a", *PROJECT, "--table-only", "true"],
            {"table_only": True, "node_id": ["a", "true"]},
        ),
        (
            [
                "compile",
                "a",
                "b",
                *PROJECT,
                "--predecessor-depth",
                "2",
                "--deferral-target-dir",
                "d",
            ],
            {
                "node_id": ["a", "b"],
                "predecessor_depth": 2,
                "successor_depth": 0,
                "deferral_target_dir": "d",
            },
        ),
        (
            ["write-yaml", "--yaml-file-path", "f.yml", "--data", "abc"],
            {"yaml_file_path": "f.yml", "data": "abc", "file": None},
        ),
        (
            ["install-dbt", "--dialect", "snowflake", "--version", "1.8"],
            {"dialect": "snowflake", "version": "1.8"},
        ),
        (
            [
                "slim-ci",
                "--project-dir",
                "p",
                "--target-dir",
                "t",
                "--artifacts-dir-main",
                "m",
                "--dialect",
                "postgres",
                "--version",
                "1.5",
                "--pr-id",
                "42",
            ],
            {"pr_id": "42", "retry": False, "artifacts_dir_last_run": None},
        ),
        (
            ["dbt", *PROJECT, "run", "-s", "a", "--help"],
            {"extra": ["run", "-s", "a", "--help"], "force_terminal": True},
        ),
        (
            [
                "dbt",
                "--target-dir",
                "t",
                "run",
                "--project-dir",
                "p",
                "--dialect",
                "duckdb",
                "--version",
                "1.7",
                "--no-force-terminal",
                "--",
                "--target-dir",
                "x",
                "--",
                "y",
            ],
            {
                "extra": ["run", "--target-dir", "x", "--", "y"],
                "target_dir": "t",
                "force_terminal": False,
            },
        ),
        (["get", "dialect", *PROJECT, "--unknown", "v"], {"extra": ["dialect", "--unknown", "v"]}),
    ],
)
def test_accepted_forms(record, args, expected):
    got = record(*args)
    for key, value in expected.items():
        assert got[key] == value, key


def test_every_parameter_reaches_the_body_by_keyword(record):
    got = record(
        "slim-ci",
        "--project-dir",
        "p",
        "--target-dir",
        "t",
        "--artifacts-dir-main",
        "m",
        "--dialect",
        "postgres",
        "--version",
        "1.5",
        "--pr-id",
        "42",
        "--retry",
        "--artifacts-dir-last-run",
        "l",
    )
    assert got == {
        "project_dir": "p",
        "target_dir": "t",
        "artifacts_dir_main": "m",
        "dialect": "postgres",
        "version": "1.5",
        "pr_id": "42",
        "retry": True,
        "artifacts_dir_last_run": "l",
    }


@pytest.mark.parametrize("command", ["ci", "refresh"])
@pytest.mark.parametrize(
    "args, env, expected",
    [
        # Only the environment: the flow gets both tokens.
        (
            ["--org-id", "o"],
            {"KESTROVAN_GITHUB_TOKEN": "gh-env", "KESTROVAN_TOKEN": "cloud-env"},
            {"org_id": "o", "github_token": "gh-env", "token": "cloud-env"},
        ),
        # The command line wins over the environment.
        (
            ["--org-id", "o", "--token", "cloud-arg"],
            {"KESTROVAN_GITHUB_TOKEN": "gh-env", "KESTROVAN_TOKEN": "cloud-env"},
            {"org_id": "o", "github_token": "gh-env", "token": "cloud-arg"},
        ),
        # An empty variable counts as absent: the option is missing.
        (["--org-id", "o", "--github-token", "gh-arg"], {"KESTROVAN_TOKEN": ""}, None),
    ],
)
def test_tokens_come_from_the_command_line_or_the_environment(
    monkeypatch, command, args, env, expected
):
    calls = []
    monkeypatch.setattr(getattr(cli_main, command), "body", lambda **kw: calls.append(kw))
    for name in TOKEN_SETTINGS.values():
        monkeypatch.delenv(name, raising=False)
    result = CliRunner().invoke(cli_main.app, [command, *args], env=env)
    if expected is None:
        assert result.exit_code == 2 and calls == []
        assert "Missing option '--token'" in result.output
    else:
        assert result.exit_code == 0, result.output
        assert calls == [expected]


SECRET_VALUE = "tok-3c4d5e6f"


@pytest.mark.parametrize(
    "args",
    [
        ["ci", "--help"],
        ["refresh", "--help"],
        # A usage error of a flow whose tokens came from the environment.
        ["ci", "--org-id", b"o\xe9"],
        ["ci"],
    ],
)
def test_help_and_usage_errors_name_the_variables_never_their_values(args):
    done = run_cli(
        *args,
        env={
            "KESTROVAN_GITHUB_TOKEN": SECRET_VALUE,
            "KESTROVAN_TOKEN": SECRET_VALUE,
            "COLUMNS": "200",
        },
    )
    shown = done.stdout + done.stderr
    assert SECRET_VALUE.encode() not in shown
    if args[-1] == "--help":
        assert done.returncode == 0
        assert b"KESTROVAN_GITHUB_TOKEN" in shown and b"KESTROVAN_TOKEN" in shown
    else:
        assert done.returncode == 2, shown


def test_a_token_that_is_not_utf8_is_refused_without_showing_it():
    done = run_cli(
        "refresh",
        "--org-id",
        "o",
        "--github-token",
        "",
        env={"KESTROVAN_TOKEN": b"tok-\xe9-" + SECRET_VALUE.encode()},
    )
    assert (done.returncode, done.stdout) == (2, b""), done.stderr.decode()
    message = unwrapped(done.stderr)
    assert "Invalid value for '--token': The value is not UTF-8 text." in message
    assert SECRET_VALUE not in message and "tok-" not in message


def test_start_installs_exactly_the_standard_output_log_handler():
    code = (
        "import logging, sys\n"
        "from kestrovan.cli.main import app\n"
        "h = logging.getLogger('kestrovan.cli.lib.logger').handlers\n"
        "print(len(h), type(h[0]).__name__, h[0].stream is sys.stdout)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=cli_env(), capture_output=True)
    assert done.stdout == b"1 StreamHandler True\n", done.stderr


def test_application_comes_up_on_first_access_in_a_fresh_interpreter():
    code = (
        "import kestrovan.cli.main as m\n"
        "print(type(m.app).__name__, m.lineage.__name__, hasattr(m, 'nope'))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=cli_env(), capture_output=True)
    assert done.stdout == b"Typer lineage False\n", done.stderr


def test_looking_up_other_names_leaves_the_module_as_it_was():
    # Stub generators and vars() loops probe names while they iterate the module's members.
    code = (
        "import kestrovan.cli.main as m\n"
        "before = dict(vars(m))\n"
        "for name in list(vars(m)):\n"
        "    getattr(m, name + '_missing', None)\n"
        "for name in vars(m):\n"
        "    hasattr(m, '__path__')\n"
        "print(vars(m) == before, type(m.app).__name__)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=cli_env(), capture_output=True)
    assert done.stdout == b"True Typer\n", done.stderr


LARGEST = 2**63 - 1
NOT_UTF8 = b"caf\xe9"  # Latin-1 bytes, as an older shell or file name may hold them

# Each integer option, at the first value past either end of the range the program takes.
OUT_OF_RANGE = {
    "lineage predecessor 2**63": (
        ["lineage", "a", *PROJECT, "--predecessor-depth", str(2**63)],
        "'--predecessor-depth'",
    ),
    "lineage successor -2**63": (
        ["lineage", "a", *PROJECT, "--successor-depth", str(-(2**63))],
        "'--successor-depth'",
    ),
    "compile predecessor 2**64": (
        ["compile", "a", *PROJECT, "--predecessor-depth", str(2**64)],
        "'--predecessor-depth'",
    ),
    "compile successor -10**30": (
        ["compile", "a", *PROJECT, "--successor-depth", str(-(10**30))],
        "'--successor-depth'",
    ),
    "preview limit 2**63": (["preview", "a", *PROJECT, "--limit", str(2**63)], "'--limit'"),
    "preview limit -2**63": (["preview", "a", *PROJECT, "--limit", str(-(2**63))], "'--limit'"),
}

# Each kind of text parameter, holding bytes that are not UTF-8.
UNDECODABLE = {
    "project dir": (
        [
            "parse",
            "--project-dir",
            NOT_UTF8,
            "--target-dir",
            "t",
            "--dialect",
            "duckdb",
            "--version",
            "1.8",
        ],
        "'--project-dir'",
    ),
    "target dir": (
        [
            "docs-generate",
            "--project-dir",
            "p",
            "--target-dir",
            NOT_UTF8,
            "--dialect",
            "duckdb",
            "--version",
            "1.8",
        ],
        "'--target-dir'",
    ),
    "deferral dir": (
        ["preview", "a", *PROJECT, "--deferral-target-dir", NOT_UTF8],
        "'--deferral-target-dir'",
    ),
    "node id": (["validate", b"model." + NOT_UTF8, *PROJECT], "'NODE_ID...'"),
    "filter": (["lineage", "a", *PROJECT, "--filter", NOT_UTF8], "'--filter'"),
    "yaml file path": (
        ["write-yaml", "--yaml-file-path", NOT_UTF8 + b".yml", "--data", "e30="],
        "'--yaml-file-path'",
    ),
    "change-set data": (
        ["write-yaml", "--yaml-file-path", "s.yml", "--data", NOT_UTF8],
        "'--data'",
    ),
    "change-set file": (
        ["write-yaml", "--yaml-file-path", "s.yml", "--file", NOT_UTF8],
        "'--file'",
    ),
    "dbt extra argument": (["dbt", *PROJECT, "run", "-s", NOT_UTF8], "extra argument"),
    "get key": (["get", NOT_UTF8, *PROJECT], "extra argument"),
    "slim-ci pr id": (
        [
            "slim-ci",
            "--project-dir",
            "p",
            "--target-dir",
            "t",
            "--artifacts-dir-main",
            "m",
            "--dialect",
            "duckdb",
            "--version",
            "1.8",
            "--pr-id",
            NOT_UTF8,
        ],
        "'--pr-id'",
    ),
}


def unwrapped(stderr):
    """The usage message's words with the frame and line wrapping of the error box removed."""
    return " ".join(stderr.decode().replace("│", " ").split())


@pytest.mark.parametrize("args, hint", list(OUT_OF_RANGE.values()), ids=list(OUT_OF_RANGE))
def test_out_of_range_integer_is_a_usage_error(args, hint):
    done = run_cli(*args)
    assert (done.returncode, done.stdout) == (2, b""), done.stderr.decode()
    message = unwrapped(done.stderr)
    assert message.startswith(f"Usage: kestrovan {args[0]} [OPTIONS]")
    assert (
        f"Invalid value for {hint}: {args[-1]} is not in the range -{LARGEST}<=x<={LARGEST}."
    ) in message
    assert "Traceback" not in message and "Unable to cast" not in message


@pytest.mark.parametrize("args, hint", list(UNDECODABLE.values()), ids=list(UNDECODABLE))
def test_text_that_is_not_utf8_is_a_usage_error(tmp_path, args, hint):
    done = run_cli(*args, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, b""), done.stderr.decode()
    message = unwrapped(done.stderr)
    assert message.startswith(f"Usage: kestrovan {args[0]} [OPTIONS]")
    assert f"Invalid value for {hint}: b'" in message and "is not UTF-8 text." in message
    assert "\\xe9" in message
    assert "Traceback" not in message and "Unable to cast" not in message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("option", ["predecessor_depth", "successor_depth"])
@pytest.mark.parametrize("value", [LARGEST, -LARGEST])
def test_integers_at_the_ends_of_the_range_reach_the_body(record, option, value):
    got = record("lineage", "a", *PROJECT, "--" + option.replace("_", "-"), str(value))
    assert got[option] == value


def lineage_from_python(**kwargs):
    """The lineage sub-command called from Python, on a node and a project, with `kwargs`."""
    arguments = {
        "node_id": ["a"],
        "project_dir": "p",
        "target_dir": "t",
        "dialect": DBTDialect.DUCKDB,
        "version": DBTVersion.v1_8,
        "filter": [],
        "table_only": False,
        **kwargs,
    }
    return cli_main.lineage(**arguments)


@pytest.mark.parametrize(
    "kwargs, hint",
    [
        ({"predecessor_depth": 2**64}, "'--predecessor-depth'"),
        ({"successor_depth": -(2**63)}, "'--successor-depth'"),
        ({"filter": ["as_is", "\udce9"]}, "'--filter'"),
        ({"node_id": ["\ud800"]}, "'--node-id'"),
        ({"filter": ["as_is", "bogus_kind"]}, "'--filter'"),
        # What the body converts to a number or a flag and could not.
        ({"successor_depth": "2"}, "'--successor-depth'"),
        ({"predecessor_depth": 1.5}, "'--predecessor-depth'"),
        ({"predecessor_depth": float("nan")}, "'--predecessor-depth'"),
        ({"successor_depth": 1e300}, "'--successor-depth'"),
        ({"table_only": "yes"}, "'--table-only'"),
    ],
    ids=[
        "huge",
        "negative",
        "surrogate-escaped",
        "lone-surrogate",
        "unknown-filter-kind",
        "text-for-number",
        "real-for-number",
        "not-a-number",
        "huge-real",
        "text-for-flag",
    ],
)
def test_python_callers_get_the_same_refusal(monkeypatch, kwargs, hint):
    calls = []
    monkeypatch.setattr(cli_main.lineage, "body", lambda **kw: calls.append(kw))
    with pytest.raises(click.BadParameter) as caught:
        lineage_from_python(**{"predecessor_depth": 1, "successor_depth": 1, **kwargs})
    assert caught.value.format_message().startswith(f"Invalid value for {hint}: ")
    assert calls == []


@pytest.mark.parametrize(
    "value, shown",
    [(1e300, "1e+300"), (-1e300, "-1e+300"), (2.0**63, "9.223372036854776e+18")],
    ids=["huge", "huge-negative", "just-beyond"],
)
def test_a_whole_number_out_of_range_is_shown_as_given(monkeypatch, value, shown):
    monkeypatch.setattr(cli_main.lineage, "body", lambda **kw: None)
    with pytest.raises(click.BadParameter) as caught:
        lineage_from_python(predecessor_depth=value)
    assert caught.value.format_message() == (
        f"Invalid value for '--predecessor-depth': {shown} is not in the range "
        f"-{LARGEST}<=x<={LARGEST}."
    )


def test_a_whole_number_given_as_a_float_reaches_the_body_as_the_int(monkeypatch):
    calls = []
    monkeypatch.setattr(cli_main.lineage, "body", lambda **kw: calls.append(kw))
    lineage_from_python(predecessor_depth=2.0, successor_depth=-0.0)
    [got] = calls
    assert (got["predecessor_depth"], got["successor_depth"]) == (2, 0)
    assert type(got["predecessor_depth"]) is int and type(got["successor_depth"]) is int


def test_setting_that_is_not_utf8_does_not_stop_the_start():
    # Settings come from the environment, where non-UTF-8 bytes reach Python as lone surrogates.
    done = run_cli(
        "--version",
        env={"KESTROVAN_LOGTAIL_TOKEN": b"tok\xe9n", "KESTROVAN_LOGTAIL_HOST": "127.0.0.1:9"},
    )
    assert (done.returncode, done.stdout) == (0, BANNER), done.stderr
