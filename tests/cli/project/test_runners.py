"""How DBTProject runs dbt: the argument list, the choice of runner, the in-process runner's
scoped changes and what it hands back, the child process, and the dbt program of child runs."""

import json
import os
import shutil
import subprocess
import sys

import dbt.cli.main
import pytest

from tests.cli.main.command_line import pass_through_options
from tests.cli.project.records import FakeRunner
from tests.helpers import (
    DBT14_BIN,
    EXAMPLES,
    FIXTURES,
    VENV_BIN,
    copy_project,
    fill,
    one_json_line,
    run_cli,
)

pytestmark = pytest.mark.usefixtures("clean_env")

VERSIONS = ["1.3", "1.4", "1.5", "1.6", "1.7", "1.8"]


def placeholders(words, project):
    """Replace T and S by the project's target and deferral directories."""
    table = {"T": project.target_path, "S": getattr(project, "deferral_target_path", None)}
    return [table.get(word, word) for word in words]


ARGUMENT_CASES = [
    pytest.param(
        "1.7",
        ["debug"],
        None,
        {},
        ["--no-write-json", "--no-use-colors", "--no-populate-cache", "debug"],
        id="1.7-debug",
    ),
    pytest.param(
        "1.4",
        ["parse", "--write-manifest"],
        None,
        {"write_json": True},
        [
            "--no-use-colors",
            "--no-anonymous-usage-stats",
            "--cache-selected-only",
            "parse",
            "--write-manifest",
            "--target-path",
            "T",
        ],
        id="1.4-parse",
    ),
    pytest.param(
        "1.6",
        ["docs", "generate", "--no-compile"],
        None,
        {"write_json": True, "dbt_cache": True},
        ["--no-use-colors", "docs", "generate", "--no-compile", "--target-path", "T"],
        id="1.6-docs-generate",
    ),
    pytest.param(
        "1.8",
        ["compile", "-f", "-s", "orders"],
        None,
        {"write_json": True, "defer": True},
        [
            "--no-use-colors",
            "--no-populate-cache",
            "compile",
            "-f",
            "-s",
            "orders",
            "--defer",
            "--state",
            "S",
            "--target-path",
            "T",
        ],
        id="1.8-compile-defer",
    ),
    pytest.param(
        "1.4",
        ["deps"],
        None,
        {},
        [
            "--no-write-json",
            "--no-use-colors",
            "--no-anonymous-usage-stats",
            "--cache-selected-only",
            "deps",
        ],
        id="1.4-deps",
    ),
    pytest.param(
        "1.3",
        ["init"],
        None,
        {"dbt_cache": True},
        ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats", "init"],
        id="1.3-init",
    ),
    pytest.param(
        "1.8",
        ["run-operation", "grant"],
        None,
        {"defer": True},
        [
            "--no-write-json",
            "--no-use-colors",
            "--no-populate-cache",
            "run-operation",
            "grant",
            "--target-path",
            "T",
        ],
        id="run-operation-defer",
    ),
    pytest.param(
        "1.8",
        ["snapshot"],
        None,
        {"defer": True},
        [
            "--no-write-json",
            "--no-use-colors",
            "--no-populate-cache",
            "snapshot",
            "--defer",
            "--state",
            "S",
            "--target-path",
            "T",
        ],
        id="snapshot-defer",
    ),
    pytest.param(
        "1.5",
        ["run"],
        ["-s", "orders"],
        {"defer": True},
        [
            "--no-write-json",
            "--no-use-colors",
            "--no-populate-cache",
            "run",
            "-s",
            "orders",
            "--defer",
            "--state",
            "S",
            "--target-path",
            "T",
        ],
        id="cli-args-before-defer",
    ),
    # The value of a global option before the sub-command is the option's, as dbt reads it.
    pytest.param(
        "1.8",
        ["--log-level", "debug", "run"],
        None,
        {"defer": True},
        [
            "--no-write-json",
            "--no-use-colors",
            "--no-populate-cache",
            "--log-level",
            "debug",
            "run",
            "--defer",
            "--state",
            "S",
            "--target-path",
            "T",
        ],
        id="flag-value-is-the-flags",
    ),
    pytest.param(
        "1.8",
        ["--debug"],
        ["build"],
        {"defer": True},
        [
            "--no-write-json",
            "--no-use-colors",
            "--no-populate-cache",
            "--debug",
            "build",
            "--defer",
            "--state",
            "S",
            "--target-path",
            "T",
        ],
        id="sub-command-in-cli-args",
    ),
    pytest.param(
        "1.8",
        ["Debug"],
        None,
        {},
        [
            "--no-write-json",
            "--no-use-colors",
            "--no-populate-cache",
            "Debug",
            "--target-path",
            "T",
        ],
        id="tables-are-case-sensitive",
    ),
]


# dbt 1.3 and 1.4 refuse --target-path ("unrecognized arguments") on every sub-command but those
# that read or write the project's artifacts; the child finds the directory in DBT_TARGET_PATH.
BEFORE_1_5 = ["--no-write-json", "--no-use-colors", "--no-anonymous-usage-stats"]
BEFORE_1_5_CASES = [
    pytest.param(version, command, cli_args, {"dbt_cache": True}, [*BEFORE_1_5, *words], id=name)
    for version, command, cli_args, words, name in [
        ("1.4", ["run-operation", "grant"], None, ["run-operation", "grant"], "1.4-run-operation"),
        ("1.3", ["ls"], None, ["ls"], "1.3-ls"),
        ("1.4", ["source", "freshness"], None, ["source", "freshness"], "1.4-source-freshness"),
        ("1.4", ["clean"], None, ["clean"], "1.4-clean"),
        ("1.3", ["docs", "serve"], None, ["docs", "serve"], "1.3-docs-serve"),
        ("1.4", ["docs"], None, ["docs"], "1.4-docs-alone"),
        ("1.4", ["Run"], None, ["Run"], "1.4-case-sensitive"),
        # The value of a global option before the sub-command is the option's.
        (
            "1.4",
            ["--log-format", "json", "run"],
            None,
            ["--log-format", "json", "run", "--target-path", "T"],
            "1.4-flag-value-first",
        ),
        *[
            ("1.3", [word], None, [word, "--target-path", "T"], f"1.3-{word}")
            for word in ["run", "compile", "build", "test", "seed", "parse"]
        ],
        ("1.4", ["docs", "generate"], None, ["docs", "generate", "--target-path", "T"], "1.4-docs"),
        # The second word of "docs generate" may come with the further arguments.
        (
            "1.4",
            ["--debug", "docs"],
            ["generate", "--no-compile"],
            ["--debug", "docs", "generate", "--no-compile", "--target-path", "T"],
            "1.4-docs-generate-split",
        ),
    ]
] + [
    pytest.param(
        "1.4",
        ["snapshot"],
        None,
        {"defer": True, "dbt_cache": True},
        [*BEFORE_1_5, "snapshot", "--defer", "--state", "S"],
        id="1.4-snapshot-defers-without-target-path",
    ),
    # From 1.5 on every sub-command but debug, deps and init takes the target directory.
    *[
        pytest.param(
            "1.5",
            command,
            None,
            {"write_json": True, "dbt_cache": True},
            ["--no-use-colors", *command, "--target-path", "T"],
            id=f"1.5-{'-'.join(command)}",
        )
        for command in (["ls"], ["source", "freshness"], ["clean"], ["docs", "serve"])
    ],
]


@pytest.mark.parametrize(
    "version,command,cli_args,kwargs,expected", ARGUMENT_CASES + BEFORE_1_5_CASES
)
def test_argument_list(project_at, version, command, cli_args, kwargs, expected):
    project = project_at(version)
    command_before, cli_args_before = list(command), (list(cli_args) if cli_args else None)
    args = project.generate_run_dbt_command(command, cli_args, **kwargs)
    assert args == placeholders(expected, project)
    assert command == command_before and cli_args == cli_args_before


def test_defer_without_deferral_directory(project_at):
    project = project_at("1.8", deferral=False, dialect="postgres")
    with pytest.raises(Exception) as excinfo:
        project.generate_run_dbt_command(["run"], defer=True)
    assert type(excinfo.value) is Exception
    assert str(excinfo.value) == "No deferral target path specified"
    # A sub-command that cannot defer ignores the request.
    assert project.generate_run_dbt_command(["docs", "generate"], defer=True) == [
        "--no-write-json",
        "--no-use-colors",
        "--no-populate-cache",
        "docs",
        "generate",
        "--target-path",
        project.target_path,
    ]
    # A deferral directory set to None or "" after construction counts as none.
    for value in (None, ""):
        project.deferral_target_path = value
        with pytest.raises(Exception, match="No deferral target path specified"):
            project.generate_run_dbt_command(["build"], defer=True)


@pytest.mark.parametrize(
    "version, dialect, command, cache_flags",
    [
        # dbt-duckdb builds a catalog only once filling the cache has opened its environment.
        ("1.8", "duckdb", ["docs", "generate"], []),
        ("1.5", "duckdb", ["docs", "generate", "--select", "orders"], []),
        ("1.8", "duckdb", ["docs", "serve"], ["--no-populate-cache"]),
        ("1.8", "duckdb", ["generate"], ["--no-populate-cache"]),
        ("1.8", "postgres", ["docs", "generate"], ["--no-populate-cache"]),
        (
            "1.4",
            "duckdb",
            ["docs", "generate"],
            ["--no-anonymous-usage-stats", "--cache-selected-only"],
        ),
    ],
    ids=["1.8", "1.5-select", "serve", "generate-alone", "postgres", "1.4"],
)
def test_docs_generate_on_duckdb_fills_the_cache(
    project_at, version, dialect, command, cache_flags
):
    args = project_at(version, dialect=dialect).generate_run_dbt_command(command)
    assert args[: args.index(command[0])] == ["--no-write-json", "--no-use-colors", *cache_flags]


@pytest.mark.parametrize(
    "version, command, cli_args, flags",
    [
        ("1.8", ["build", "--write-json"], None, ["--no-use-colors", "--no-populate-cache"]),
        ("1.8", ["build"], ["--no-write-json"], ["--no-use-colors", "--no-populate-cache"]),
        ("1.8", ["--use-colors", "run"], None, ["--no-write-json", "--no-populate-cache"]),
        ("1.8", ["ls", "--populate-cache"], None, ["--no-write-json", "--no-use-colors"]),
        ("1.8", ["ls", "--no-populate-cache"], None, ["--no-write-json", "--no-use-colors"]),
        (
            "1.4",
            ["run", "--no-cache-selected-only", "--anonymous-usage-stats"],
            None,
            ["--no-write-json", "--no-use-colors"],
        ),
        # Only the flag's own words count.
        (
            "1.8",
            ["run", "--write-json-please", "--vars", "write-json"],
            None,
            ["--no-write-json", "--no-use-colors", "--no-populate-cache"],
        ),
    ],
    ids=["write-json", "in-cli-args", "colours-first", "cache", "no-cache", "1.4", "look-alikes"],
)
def test_the_callers_own_flag_replaces_the_runners(project_at, version, command, cli_args, flags):
    """dbt refuses a flag given both before its sub-command and after it."""
    project = project_at(version)
    args = project.generate_run_dbt_command(command, cli_args)
    assert args == [*flags, *command, *(cli_args or []), "--target-path", project.target_path]


@pytest.mark.parametrize(
    "words",
    [
        ["run", "--target-path", "elsewhere"],
        ["run", "--target-path=elsewhere"],
        ["build", "-s", "orders", "--target-path", "target/../other"],
        ["run", "--target-path", "target", "--target-path", "elsewhere"],
        # Without a value dbt would take the program's own option name for it.
        ["run", "--target-path"],
    ],
    ids=["spaced", "joined", "dots", "second", "no-value"],
)
def test_a_target_path_other_than_the_projects_is_refused(project_at, words):
    project = project_at("1.8")
    with pytest.raises(Exception) as caught:
        project.generate_run_dbt_command(words)
    assert type(caught.value) is Exception
    message = str(caught.value)
    assert message.startswith("--target-path '")
    assert f"another folder than the project's target folder '{project.target_path}'" in message
    assert message.endswith(": give the target folder once, as --target-dir")


@pytest.mark.parametrize(
    "version, words, target_given",
    [
        # dbt takes a relative target path from the project's root.
        ("1.8", ["run", "--target-path", "target"], True),
        ("1.8", ["run", "--target-path=./target/"], True),
        ("1.8", ["run", "--target-path", "ROOT/target"], True),
        # No target folder goes to dbt there: what it makes of the option is its own affair.
        ("1.8", ["debug", "--target-path", "elsewhere"], False),
        ("1.4", ["ls", "--target-path", "elsewhere"], False),
    ],
    ids=["relative", "joined-dotted", "absolute", "debug", "1.4-ls"],
)
def test_a_target_path_naming_the_projects_folder_or_going_nowhere_runs(
    project_at, version, words, target_given
):
    project = project_at(version)
    words = [word.replace("ROOT", project.dbt_root_path) for word in words]
    args = project.generate_run_dbt_command(words)
    tail = ["--target-path", project.target_path] if target_given else []
    assert args[len(args) - len(words) - len(tail) :] == [*words, *tail]


@pytest.mark.parametrize(
    "command,cli_args", [(["--version"], None), (["-h"], ["--debug"]), ([], None)]
)
def test_flags_only_command_fails(project_at, command, cli_args):
    project = project_at()
    with pytest.raises(Exception, match=r"^No dbt sub-command in: \[") as caught:
        project.generate_run_dbt_command(command, cli_args)
    assert type(caught.value) is Exception


# Command lines with dbt's options before the sub-command, and what dbt's own parser of the release
# makes of each: the words of the sub-command it runs, REFUSED where an option before it is not one
# of dbt's (dbt ends with a usage error), None where the line names no sub-command. The options'
# values are sub-command names where they can be, so that a value taken for the sub-command shows.
REFUSED = "refused"
LINES_1_8 = [
    (["--log-level", "debug", "run"], ["run"]),
    (["--log-level=debug", "run"], ["run"]),
    (["--log-format", "json", "--log-path", "debug", "build"], ["build"]),
    (["-t", "debug", "run"], ["run"]),
    (["-dt", "debug", "run"], ["run"]),
    (["-tdebug", "run"], ["run"]),
    (["-qd", "--print", "run"], ["run"]),
    (["--printer-width", "80", "--warn-error-options", "{}", "test"], ["test"]),
    (["--record-timing-info=debug", "seed"], ["seed"]),
    (["--", "run"], ["run"]),
    (["--log-level", "run", "debug"], ["debug"]),
    (["docs", "--log-level", "debug", "generate"], ["docs", "generate"]),
    (["-r", "debug", "docs", "-q", "generate"], ["docs", "generate"]),
    (["--log-level", "debug", "docs", "serve"], ["docs", "serve"]),
    # Sub-command options, and a beginning of an option's name, are refused before the sub-command.
    (["--profiles-dir", "debug", "run"], REFUSED),
    (["--log-lev", "debug", "run"], REFUSED),
    (["docs", "--select", "debug", "generate"], REFUSED),
    (["--log-level", "debug"], None),
]
LINES_1_4 = [
    (["--log-format", "json", "run"], ["run"]),
    (["--profiles-dir", "debug", "run"], ["run"]),
    (["--log-f", "json", "run"], ["run"]),
    (["-dr", "debug", "run"], ["run"]),
    (["-rdebug", "run"], ["run"]),
    (["--warn-error-options", "{}", "run"], ["run"]),
    (["--printer-width", "run", "debug"], ["debug"]),
    (["--profiles-dir", "debug", "docs", "generate"], ["docs", "generate"]),
    (["--log-level", "debug", "run"], REFUSED),
    (["-t", "debug", "run"], REFUSED),
    (["--event-buffer-size", "5", "run"], REFUSED),
    # argparse takes "--print" for the only option its name begins: --printer-width.
    (["--print", "run"], None),
]
LINES_1_3 = [
    (["--event-buffer-size", "5", "run"], ["run"]),
    (["--warn-error-options", "{}", "run"], REFUSED),
]


def click_sub_command(words):
    """The sub-command's words as dbt 1.8's own parser (click) reads `words`."""
    import click

    command, found = dbt.cli.main.cli, []
    context = click.Context(command, **command.context_settings)
    while True:
        try:
            _, rest, _ = command.make_parser(context).parse_args(list(words))
        except click.UsageError:
            return REFUSED
        if not rest:
            return found or None
        found.append(rest[0])
        command = getattr(command, "commands", {}).get(rest[0])
        if not isinstance(command, click.Group):
            return found
        context = click.Context(command, parent=context)
        words = rest[1:]


DBT14_PARSER = """\
import contextlib, io, json, sys
import dbt.main
found = []
for words in json.loads(sys.argv[1]):
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            found.append(dbt.main.parse_args(words).which)
    except SystemExit as stop:
        found.append(stop.code)
print(json.dumps(found))
"""


@pytest.fixture(scope="module")
def dbt14_parsed():
    """What dbt 1.4's own parser (argparse) makes of each line of LINES_1_4: the last word of the
    sub-command, or its usage error's status; skipped without the dbt 1.4 environment."""
    if not (DBT14_BIN / "python").exists():
        pytest.skip("the dbt 1.4 environment is missing")
    lines = [words for words, _ in LINES_1_4]
    done = subprocess.run(
        [DBT14_BIN / "python", "-c", DBT14_PARSER, json.dumps(lines)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return dict(zip(map(tuple, lines), json.loads(done.stdout), strict=True))


DBT14_OPTIONS = """\
import argparse, json
import dbt.main

parsers = []


class Kept(dbt.main.DBTArgumentParser):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        parsers.append(self)

    def parse_args(self, *args, **kwargs):
        raise SystemExit(0)


try:
    dbt.main.parse_args(["run"], cls=Kept)
except SystemExit:
    pass
print(json.dumps([
    [name, action.nargs != 0]
    for action in parsers[0]._actions
    if not isinstance(action, argparse._SubParsersAction)
    for name in action.option_strings
]))
"""


def dbt_options_before_the_sub_command(version):
    """Each option that dbt's own parser of the release takes before a sub-command, and whether
    it takes a value."""
    if version == "1.4":
        if not (DBT14_BIN / "python").exists():
            pytest.skip("the dbt 1.4 environment is missing")
        done = subprocess.run(
            [DBT14_BIN / "python", "-c", DBT14_OPTIONS],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)
    import click

    command = dbt.cli.main.cli
    context = click.Context(command, **command.context_settings)
    return [
        # What click's parser makes of the option before "debug run" tells whether it takes a value.
        (name, click_sub_command([name, "debug", "run"]) == ["run"])
        for param in command.get_params(context)
        for name in [*param.opts, *param.secondary_opts]
    ]


@pytest.mark.parametrize("version", ["1.4", "1.8"])
def test_every_option_that_dbt_takes_before_its_sub_command_is_read_as_dbt_reads_it(
    project_at, version
):
    """Given before "run", with a value where it takes one, each leaves "run" the sub-command,
    which takes the target folder. dbt 1.3's and 1.4's options are written into the program (their
    releases are fixed); from 1.5 on they are read from the dbt installed."""
    options = dbt_options_before_the_sub_command(version)
    assert len(options) > 20
    project = project_at(version)
    misread = []
    for name, takes_value in options:
        takes_target, _ = what_the_arguments_show(
            project, [name, *(["debug"] if takes_value else []), "run"]
        )
        if not takes_target:
            misread.append(name)
    assert misread == []


def what_the_arguments_show(project, words):
    """What the argument list built for `words` shows of the sub-command found in them: whether it
    takes the target folder, and whether it runs without the cache flag, as DuckDB's catalog and a
    sub-command that cannot be told do. None where no sub-command is found."""
    try:
        args = project.generate_run_dbt_command(words)
    except Exception as error:  # noqa: BLE001  the failure is what is looked at
        assert str(error).startswith("No dbt sub-command in: ")
        return None
    takes_target = args[-2:] == ["--target-path", project.target_path]
    without_cache = not {"--no-populate-cache", "--cache-selected-only"} & set(args)
    return takes_target, without_cache


@pytest.mark.parametrize(
    "version, words, dbt_reads",
    [("1.8", *line) for line in LINES_1_8]
    + [("1.4", *line) for line in LINES_1_4]
    + [("1.3", *line) for line in LINES_1_3],
    ids=lambda value: " ".join(value) if isinstance(value, list) else None,
)
def test_the_sub_command_is_the_one_dbts_own_parser_finds(
    request, project_at, version, words, dbt_reads
):
    """Global options with a value before the sub-command, in every spelling dbt's parser takes,
    never hide it; one that dbt would refuse leaves the sub-command unknown, which runs as a
    writing one that may be DuckDB's catalog: with neither the target folder nor the cache flag."""
    if version == "1.8":
        assert click_sub_command(words) == dbt_reads
    elif version == "1.4":
        parsed = request.getfixturevalue("dbt14_parsed")[tuple(words)]
        if isinstance(dbt_reads, list):
            assert parsed == dbt_reads[-1]
        else:
            # A usage error of dbt's: it ends with a status of its own.
            assert isinstance(parsed, int) and parsed != 0
    shown = what_the_arguments_show(project_at(version), words)
    if dbt_reads is None:
        assert shown is None
    elif dbt_reads == REFUSED:
        # Before 1.5 the cache flag is given to every sub-command alike.
        assert shown == (False, version == "1.8")
    elif version == "1.8":
        assert shown == (dbt_reads[0] != "debug", dbt_reads == ["docs", "generate"])
    else:
        assert shown == (dbt_reads[0] in ("run", "build", "test", "seed", "docs"), False)


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("force_terminal", [False, True])
def test_run_dbt_command_chooses_runner(project_at, stand_in_runners, version, force_terminal):
    project = project_at(version)
    install, calls = stand_in_runners
    install(project)
    stdout_before = sys.stdout
    result = project.run_dbt_command(
        ["build"], ["-s", "m"], defer=True, use_manifest_obj=True, force_terminal=force_terminal
    )
    assert tuple(result) == ("out", "", True)
    expected_runner = "runner" if version >= "1.5" and not force_terminal else "cli"
    assert [call[0] for call in calls] == [expected_runner]
    _, args, use_manifest_obj, stdout_name = calls[0]
    assert args == project.generate_run_dbt_command(["build"], ["-s", "m"], defer=True)
    if expected_runner == "runner":
        assert use_manifest_obj is True
    # The runner runs while the process's standard output is suppressed.
    assert stdout_name == os.devnull
    assert sys.stdout is stdout_before


@pytest.mark.parametrize(
    "runner_result,expected",
    [
        (("out", "warning: deprecated", True, "r"), ("out", "warning: deprecated", False)),
        (("out", "", False, "r"), ("out", "", False)),
        (("out", "", True, None), ("out", "", True)),
    ],
)
def test_run_dbt_command_success_rule(project_at, stand_in_runners, runner_result, expected):
    project = project_at("1.7")
    install, _ = stand_in_runners
    install(project, runner_result=runner_result)
    assert tuple(project.run_dbt_command(["run"])) == expected


def test_run_dbt_command_assembly_failure_runs_nothing(project_at, stand_in_runners):
    project = project_at("1.8", deferral=False)
    install, calls = stand_in_runners
    install(project)
    with pytest.raises(Exception, match="No deferral target path specified"):
        project.run_dbt_command(["run"], defer=True)
    assert calls == []


def test_run_dbt_command_restores_stdout_when_runner_raises(project_at, monkeypatch):
    project = project_at("1.8")

    def broken(command, use_manifest_obj=False):
        raise RuntimeError("runner broke")

    monkeypatch.setattr(project, "dbt_runner", broken, raising=False)
    stdout_before = sys.stdout
    with pytest.raises(RuntimeError, match="runner broke"):
        project.run_dbt_command(["run"])
    assert sys.stdout is stdout_before


@pytest.mark.parametrize(
    "raises",
    [None, RuntimeError("dbt blew up"), KeyboardInterrupt()],
    ids=["returns", "raises", "interrupted"],
)
def test_runner_restores_process_state(project_at, fake_runner, monkeypatch, tmp_path, raises):
    project = project_at("1.8", dbt_profiles_dir="/profiles/here")
    monkeypatch.setenv("DBT_PROFILES_DIR", "")
    monkeypatch.setenv("DBT_TARGET_PATH", "/earlier/target")
    # dbt takes the process's command line for its own: the run must see dbt's, not the program's.
    program_argv = ["kestrovan", "refresh", "--github-token", "ghp_visible", "--token", "t0k"]
    monkeypatch.setattr(sys, "argv", program_argv)
    cwd, out, err = os.getcwd(), sys.stdout, sys.stderr
    fake_runner.raise_error = raises

    if raises is not None:
        with pytest.raises(type(raises)):
            project.dbt_runner(["--no-use-colors", "parse"])
    else:
        result = project.dbt_runner(["--no-use-colors", "parse"])
        assert tuple(result) == ("hello from dbt\n", "a warning\n", True, "the-result")

    [seen] = fake_runner.seen
    assert seen["args"] == ["--no-use-colors", "parse"]
    assert seen["argv"] == ["dbt", "--no-use-colors", "parse"]
    assert seen["kwargs"] == {"send_anonymous_usage_stats": False}
    assert seen["cwd"] == project.dbt_root_path
    assert (seen["profiles"], seen["target"]) == ("/profiles/here", project.target_path)
    assert (os.getcwd(), sys.stdout, sys.stderr) == (cwd, out, err)
    assert sys.argv is program_argv
    assert "DBT_PROFILES_DIR" not in os.environ
    assert os.environ["DBT_TARGET_PATH"] == "/earlier/target"


def returning(exception, output="hello from dbt\n"):
    """A dbtRunner that catches everything, as dbt's does, and hands back `exception`."""

    class Runner(FakeRunner):
        def invoke(self, args, **kwargs):
            print(output, end="")

            class Result:
                success = False
                result = None

            Result.exception = exception
            return Result()

    return Runner


def mpire_interrupt():
    from mpire.exception import InterruptWorker

    return InterruptWorker()


@pytest.mark.parametrize(
    "make",
    [KeyboardInterrupt, lambda: SystemExit(3), mpire_interrupt],
    ids=["interrupt", "exit", "pool worker stop"],
)
def test_runner_raises_a_returned_stop_request(project_at, monkeypatch, make):
    project = project_at("1.8")
    exception = make()
    monkeypatch.setattr(dbt.cli.main, "dbtRunner", returning(exception))
    cwd, out, err = os.getcwd(), sys.stdout, sys.stderr
    with pytest.raises(type(exception)) as excinfo:
        project.run_dbt_command(["run"])
    assert excinfo.value is exception
    assert (os.getcwd(), sys.stdout, sys.stderr) == (cwd, out, err)
    assert "DBT_TARGET_PATH" not in os.environ


@pytest.mark.parametrize(
    "output, expected_stderr",
    [
        # dbt met the error before logging anything: its message is all there is.
        ("", "No such option: --bogus-flag"),
        # dbt logged it already: not told twice.
        ("Encountered an error:\nNo such option: --bogus-flag\n", ""),
    ],
    ids=["not logged", "logged"],
)
def test_runner_reports_a_returned_error(project_at, monkeypatch, output, expected_stderr):
    project = project_at("1.8")
    monkeypatch.setattr(
        dbt.cli.main, "dbtRunner", returning(ValueError("No such option: --bogus-flag"), output)
    )
    assert tuple(project.run_dbt_command(["run"])) == (output, expected_stderr, False)


def test_runner_leaves_unset_variables_unset(project_at, fake_runner):
    project = project_at("1.8")
    project.dbt_runner(["run"])
    assert "DBT_PROFILES_DIR" not in os.environ and "DBT_TARGET_PATH" not in os.environ
    assert fake_runner.seen[0]["profiles"] == project.dbt_profiles_dir


def test_runner_manifest_object(project_at, fake_runner):
    project = project_at("1.8")
    project.dbt_runner(["run"], use_manifest_obj=True)  # none kept: no error, no manifest
    project.manifest_obj = kept = object()
    project.dbt_runner(["run"])
    project.dbt_runner(["run"], use_manifest_obj=True)
    assert [seen["manifest"] for seen in fake_runner.seen] == [None, None, kept]


@pytest.mark.parametrize(
    "stdout,stderr,exit_status,success",
    [
        ("Done.", "", 0, True),
        ("Compilation Error in model orders", "", 0, False),
        ("Database Error\n  relation missing", "", 1, False),
        ("Done.", "some warning", 0, False),
        ("no marker here", "", 1, False),
        ("no marker here", "", 2, False),
    ],
)
def test_child_process_run(
    project_at, stand_in_dbt, monkeypatch, stdout, stderr, exit_status, success
):
    project = project_at("1.4", dbt_profiles_dir="~/profiles")
    monkeypatch.setenv("STAND_IN_STDOUT", stdout)
    monkeypatch.setenv("STAND_IN_STDERR", stderr)
    monkeypatch.setenv("STAND_IN_EXIT", str(exit_status))
    command = ["--no-use-colors", "run", "-s", "my model", "--vars", "{'a': 1}"]
    cwd = os.getcwd()

    result = project.dbt_cli(command)

    assert tuple(result) == (stdout, stderr, success)
    assert stand_in_dbt("args") == command
    assert stand_in_dbt("env") == ["~/profiles", project.target_path, "yes"]
    assert stand_in_dbt("cwd") == [os.path.realpath(project.dbt_root_path)]
    assert "DBT_PROFILES_DIR" not in os.environ and "DBT_TARGET_PATH" not in os.environ
    assert os.getcwd() == cwd


def test_child_process_replaces_inherited_variables(project_at, stand_in_dbt, monkeypatch):
    monkeypatch.setenv("DBT_PROFILES_DIR", "/inherited/profiles")
    project = project_at("1.7", dbt_profiles_dir="/mine")
    monkeypatch.setenv("DBT_TARGET_PATH", "/inherited/target")
    project.dbt_cli(["debug"])
    assert stand_in_dbt("env")[:2] == ["/mine", project.target_path]
    assert os.environ["DBT_PROFILES_DIR"] == "/inherited/profiles"
    assert os.environ["DBT_TARGET_PATH"] == "/inherited/target"


def test_child_process_deps_end_to_end(project_at, stand_in_dbt):
    project = project_at("1.4")
    assert tuple(project.run_dbt_command(["deps"])) == ("", "", True)
    assert stand_in_dbt("args") == [
        "--no-write-json",
        "--no-use-colors",
        "--no-anonymous-usage-stats",
        "--cache-selected-only",
        "deps",
    ]


def test_child_process_forced_on_1_7(project_at, stand_in_dbt, monkeypatch):
    project = project_at("1.7")
    monkeypatch.setenv("STAND_IN_STDERR", "boom")
    assert tuple(project.run_dbt_command(["run"], force_terminal=True)) == ("", "boom", False)
    assert stand_in_dbt("args") == [
        "--no-write-json",
        "--no-use-colors",
        "--no-populate-cache",
        "run",
        "--target-path",
        project.target_path,
    ]


@pytest.mark.parametrize(
    "env, said",
    [
        ({"STAND_IN_EXIT": "3"}, ("", "dbt exited with status 3 without any output")),
        (
            {"STAND_IN_SIGNAL": "KILL"},
            ("", "dbt was ended by signal 9 (SIGKILL) without any output"),
        ),
        # White space alone says nothing either.
        (
            {"STAND_IN_EXIT": "1", "STAND_IN_STDOUT": "\n"},
            ("\n", "dbt exited with status 1 without any output"),
        ),
        (
            {"STAND_IN_EXIT": "1", "STAND_IN_STDOUT": " \t\n", "STAND_IN_STDERR": "\t\n"},
            (" \t\n", "dbt exited with status 1 without any output"),
        ),
    ],
    ids=["exit status", "signal", "a new line", "white space on both streams"],
)
def test_a_child_process_that_fails_without_any_output_is_named(
    project_at, stand_in_dbt, monkeypatch, env, said
):
    project = project_at("1.4")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert tuple(project.dbt_cli(["run"])) == (*said, False)


TRACE = "--- Logging error ---\nOSError: [Errno 28] No space left on device\n"
# A warehouse's error that quotes the words (PostgreSQL's when the server's disk is full).
SERVER_FULL = 'Database Error\n  could not extend file "base/16384/2619": No space left on device\n'


@pytest.mark.parametrize(
    "outcome, cut, full, first",
    [
        # The artifact dbt cut short is what found no room.
        ({"STAND_IN_STDERR": TRACE}, True, True, "{target}/run_results.json"),
        # Nothing cut short (its log, or a compiled file): the folder dbt writes into.
        ({"STAND_IN_STDERR": TRACE}, False, True, "{target}"),
        ({"STAND_IN_STDOUT": SERVER_FULL, "STAND_IN_EXIT": "1"}, False, True, "{target}"),
        # Words in dbt's output are no full disk of this machine's: told as dbt told them.
        ({"STAND_IN_STDERR": TRACE}, True, False, None),
        ({"STAND_IN_STDOUT": SERVER_FULL, "STAND_IN_EXIT": "1"}, False, False, None),
        ({"STAND_IN_STDERR": "Runtime Error\n"}, True, False, None),
    ],
    ids=[
        "cut artifact",
        "log",
        "any failure on a full disk",
        "trace with room",
        "warehouse's words with room",
        "other failure",
    ],
)
def test_a_run_that_found_no_room_says_where_first(
    project_at, stand_in_dbt, monkeypatch, small_disk, outcome, cut, full, first
):
    target = small_disk / "target"
    project = project_at("1.4", target_path=str(target))
    os.makedirs(target)
    if cut:
        monkeypatch.setenv("STAND_IN_RUN_RESULTS", '{"results": [{"st')
    for name, value in outcome.items():
        monkeypatch.setenv(name, value)
    if full:
        fill(small_disk, 0)

    out, err, success = project.run_dbt_command(["run"], write_json=True)

    assert success is False
    told = outcome.get("STAND_IN_STDERR", "")
    if first is None:
        assert err == told
    else:
        path = first.format(target=target)
        # Then dbt's own words (here the stand-in's, with what its shell said of the full disk).
        assert err.startswith(f"[Errno 28] No space left on device: '{path}'\n"), err
        assert err.endswith(told)


@pytest.mark.dbt
@pytest.mark.parametrize("mode", ["--force-terminal", "--no-force-terminal"])
def test_a_warehouse_error_that_quotes_a_full_disk_is_not_taken_for_one(tmp_path, mode):
    # DuckDB's error() with the words, on a disk with room to spare.
    project = copy_project(FIXTURES / "tiny", tmp_path)
    (project / "models" / "full.sql").write_text(
        "{{ config(materialized='table') }}\n"
        "select error('IO Error: No space left on device') as x\n"
    )
    done = run_cli("dbt", *pass_through_options(project, project / "target"), mode, "run")
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "No space left on device" in result["stdout"] + result["stderr"]
    assert "[Errno 28]" not in result["stderr"]


def test_missing_dbt_program(project_at, monkeypatch, tmp_path):
    # Neither on the search path nor beside the running interpreter.
    project = project_at("1.4")
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sys, "executable", str(tmp_path / "elsewhere" / "python"))
    with pytest.raises(FileNotFoundError):
        project.dbt_cli(["debug"])


def test_dbt_program_beside_the_interpreter(project_at, stand_in_dbt, monkeypatch, tmp_path):
    # The stand-in's folder plays the environment's bin folder, left off the search path.
    found = shutil.which("dbt")
    project = project_at("1.4")
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setattr(sys, "executable", os.path.join(os.path.dirname(found), "python"))
    assert tuple(project.dbt_cli(["debug"]))[2] is True
    assert stand_in_dbt("args") == ["debug"]


@pytest.fixture
def shop(tmp_path):
    return copy_project(EXAMPLES / "shop", tmp_path)


@pytest.mark.dbt
def test_failed_in_process_run_reports_dbt_message(shop):
    done = run_cli(
        "dbt",
        *pass_through_options(shop, shop / "target"),
        "--no-force-terminal",
        "run",
        "--bogus-flag",
        cwd=shop,
    )
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "--bogus-flag" in result["stderr"]


@pytest.mark.dbt
def test_deferral_target_that_is_a_file_reports_dbt_message(shop):
    state = shop / "not-a-directory"
    state.write_text("x")
    done = run_cli(
        "preview",
        "model.shop.customers",
        *pass_through_options(shop, shop / "target"),
        "--deferral-target-dir",
        str(state),
        cwd=shop,
    )
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert str(state) in result["stderr"]


@pytest.mark.dbt
def test_child_dbt_found_beside_the_interpreter_without_it_on_the_search_path(shop, tmp_path):
    # The environment's own entry script, run without activating the environment: the search path
    # holds no dbt at all.
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    done = run_cli_script(
        ["dbt", *pass_through_options(shop, shop / "target"), "parse"],
        env={"PATH": str(empty)},
        cwd=shop,
    )
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert "No such file or directory" not in result["stderr"]
    assert "Running with dbt" in result["stdout"]


def run_cli_script(args, env, cwd):

    from tests.helpers import cli_env, run_program

    environment = cli_env()
    environment.update(env)
    return run_program([str(VENV_BIN / "kestrovan"), *args], cwd=cwd, env=environment)
