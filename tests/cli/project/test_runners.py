"""How DBTProject runs dbt: the argument list, the choice of runner, the in-process runner's
scoped changes, the child process, and the parse, compile and docs-generate operations."""

import json
import os
import pickle
import shutil
import signal
import stat
import sys
import textwrap
from pathlib import Path

import dbt.cli.main
import pytest

from kestrovan.cli.project import DBTProject
from tests.helpers import (
    group_ends,
    live_processes_in_group,
    project_options,
    start_cli,
    wait_for,
)

pytestmark = pytest.mark.usefixtures("clean_env")

VERSIONS = ["1.3", "1.4", "1.5", "1.6", "1.7", "1.8"]


@pytest.fixture
def project_at(make_root, monkeypatch, tmp_path):
    """project_at(version, deferral=True): a project whose deferral state is STATE."""
    root = make_root()
    monkeypatch.chdir(tmp_path)

    def make(version="1.8", deferral=True, dialect="duckdb", **kwargs):
        if deferral:
            kwargs["deferral_target_path"] = "state"
        return DBTProject(dbt_root_path=str(root), dialect=dialect, version=version, **kwargs)

    return make


def placeholders(words, project):
    """Replace T and S by the project's target and deferral directories."""
    table = {"T": project.target_path, "S": getattr(project, "deferral_target_path", None)}
    return [table.get(word, word) for word in words]


# --- the argument list ----------------------------------------------------------------------------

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
        ],
        id="flag-value-is-the-sub-command",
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
        # The value of a flag before the sub-command counts as the sub-command word.
        (
            "1.4",
            ["--log-format", "json", "run"],
            None,
            ["--log-format", "json", "run"],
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
    project = project_at("1.8", deferral=False)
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
    "command,cli_args", [(["--version"], None), (["-h"], ["--debug"]), ([], None)]
)
def test_flags_only_command_fails(project_at, command, cli_args):
    project = project_at()
    with pytest.raises(Exception, match=r"^No dbt sub-command in: \[") as caught:
        project.generate_run_dbt_command(command, cli_args)
    assert type(caught.value) is Exception


# --- choice of runner -----------------------------------------------------------------------------


@pytest.fixture
def stand_in_runners(monkeypatch):
    """Replace both runners of a project by recorders; returns (install, calls)."""
    calls = []

    def install(project, runner_result=("out", "", True, "result"), cli_result=("out", "", True)):
        def runner(command, use_manifest_obj=False):
            calls.append(
                ("runner", list(command), use_manifest_obj, getattr(sys.stdout, "name", None))
            )
            return runner_result

        def cli(command):
            calls.append(("cli", list(command), None, getattr(sys.stdout, "name", None)))
            return cli_result

        monkeypatch.setattr(project, "dbt_runner", runner, raising=False)
        monkeypatch.setattr(project, "dbt_cli", cli, raising=False)

    return install, calls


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


# --- the in-process runner ------------------------------------------------------------------------


class FakeRunner:
    """Stands in for dbt's dbtRunner: records what the run sees and prints to both streams."""

    seen = []
    raise_error = None  # an exception to raise from the run

    def __init__(self, manifest=None, callbacks=None):
        self.manifest = manifest

    def invoke(self, args, **kwargs):
        FakeRunner.seen.append(
            {
                "args": list(args),
                "kwargs": kwargs,
                "manifest": self.manifest,
                "cwd": os.getcwd(),
                "profiles": os.environ.get("DBT_PROFILES_DIR"),
                "target": os.environ.get("DBT_TARGET_PATH"),
                "argv": list(sys.argv),
            }
        )
        print("hello from dbt")
        print("a warning", file=sys.stderr)
        if FakeRunner.raise_error is not None:
            raise FakeRunner.raise_error

        class Result:
            success = True
            result = "the-result"

        return Result()


@pytest.fixture
def fake_runner(monkeypatch):
    FakeRunner.seen = []
    FakeRunner.raise_error = None
    monkeypatch.setattr(dbt.cli.main, "dbtRunner", FakeRunner)
    return FakeRunner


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


def test_parse_keeps_manifest_object_despite_stderr(project_at, fake_runner, monkeypatch):
    project = project_at("1.6")
    result = project.dbt_parse()
    # In-process parse: dbt's flag alone decides, the warning on stderr does not.
    assert tuple(result) == ("hello from dbt\n", "a warning\n", True)
    assert project.manifest_obj == "the-result"
    assert fake_runner.seen[0]["args"] == [
        "--no-use-colors",
        "--no-populate-cache",
        "parse",
        "--target-path",
        project.target_path,
    ]
    assert fake_runner.seen[0]["manifest"] is None


def test_failed_parse_keeps_earlier_manifest_object(project_at, monkeypatch):
    project = project_at("1.8")
    project.manifest_obj = "earlier"
    monkeypatch.setattr(
        project,
        "dbt_runner",
        lambda command, use_manifest_obj=False: ("", "", False, "new"),
        raising=False,
    )
    assert tuple(project.dbt_parse()) == ("", "", False)
    assert project.manifest_obj == "earlier"


@pytest.mark.parametrize("version", ["1.3", "1.4"])
def test_parse_before_1_5_runs_child(project_at, stand_in_runners, version):
    project = project_at(version)
    install, calls = stand_in_runners
    install(project, cli_result=("ok", "", True))
    assert tuple(project.dbt_parse()) == ("ok", "", True)
    assert calls[0][:2] == (
        "cli",
        [
            "--no-use-colors",
            "--no-anonymous-usage-stats",
            "--cache-selected-only",
            "parse",
            "--write-manifest",
            "--target-path",
            project.target_path,
        ],
    )
    assert not hasattr(project, "manifest_obj")


@pytest.mark.dbt
def test_real_parse_in_process(tiny_project):
    project = DBTProject(dbt_root_path=str(tiny_project), dialect="duckdb", version="1.8")
    cwd = os.getcwd()
    stdout, stderr, success = project.dbt_parse()
    assert success, stdout + stderr
    assert os.path.exists(project.manifest_path)
    assert type(project.manifest_obj).__name__ == "Manifest"
    assert "model.tiny.stg_items" in project.manifest_obj.nodes
    # The kept manifest object travels with a copy of the record.
    clone = pickle.loads(pickle.dumps(project))
    assert sorted(clone.manifest_obj.nodes) == sorted(project.manifest_obj.nodes)
    assert os.getcwd() == cwd
    assert "DBT_PROFILES_DIR" not in os.environ


# --- the child process ----------------------------------------------------------------------------

STAND_IN_DBT = """\
#!/bin/sh
printf '%s\\n' "$@" > "$RECORD_DIR/args"
printf '%s\\n' "$DBT_PROFILES_DIR" "$DBT_TARGET_PATH" "$INHERITED" > "$RECORD_DIR/env"
pwd -P > "$RECORD_DIR/cwd"
if [ -n "$STAND_IN_RUN_RESULTS" ]; then
    printf '%s' "$STAND_IN_RUN_RESULTS" > "$DBT_TARGET_PATH/run_results.json"
fi
if [ -n "$STAND_IN_SLEEP" ]; then
    echo $$ > "$RECORD_DIR/pid.part" && mv "$RECORD_DIR/pid.part" "$RECORD_DIR/pid"
    exec sleep "$STAND_IN_SLEEP"
fi
printf '%s' "$STAND_IN_STDOUT"
printf '%s' "$STAND_IN_STDERR" >&2
if [ -n "$STAND_IN_SIGNAL" ]; then kill -s "$STAND_IN_SIGNAL" $$; fi
exit "${STAND_IN_EXIT:-0}"
"""


@pytest.fixture
def stand_in_dbt(tmp_path, monkeypatch):
    """A `dbt` program first on PATH that records its arguments, environment and folder."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "dbt"
    program.write_text(STAND_IN_DBT)
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    record = tmp_path / "record"
    record.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("RECORD_DIR", str(record))
    monkeypatch.setenv("INHERITED", "yes")

    def read(name):
        return (record / name).read_text().splitlines()

    return read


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
        ({"STAND_IN_EXIT": "3"}, "dbt exited with status 3 without any output"),
        ({"STAND_IN_SIGNAL": "KILL"}, "dbt was ended by signal 9 (SIGKILL) without any output"),
    ],
    ids=["exit status", "signal"],
)
def test_a_child_process_that_fails_without_any_output_is_named(
    project_at, stand_in_dbt, monkeypatch, env, said
):
    project = project_at("1.4")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert tuple(project.dbt_cli(["run"])) == ("", said, False)


def test_a_child_process_ends_with_the_program_killed(
    make_root, stand_in_dbt, monkeypatch, tmp_path
):
    """The program killed with SIGKILL while its dbt child runs: the child gets SIGTERM from the
    kernel and ends within seconds, instead of running on (and holding the warehouse's locks)."""
    root = make_root()
    monkeypatch.setenv("STAND_IN_SLEEP", "600")
    process = start_cli("dbt", *project_options(root), "run", env={"PATH": os.environ["PATH"]})
    wait_for((tmp_path / "record" / "pid").exists, process, "the dbt child", timeout=120)
    [child] = stand_in_dbt("pid")
    assert os.getpgid(int(child)) == process.pid

    os.kill(process.pid, signal.SIGKILL)
    process.wait()
    assert group_ends(process.pid, 10), live_processes_in_group(process.pid)


# --- artifacts that a failed run cut short -------------------------------------------------------

EARLIER = '{"results": [{"status": "success", "unique_id": "model.p.a"}]}'
CUT = '{"results": [{"status": "succ'
NEW = '{"results": []}'


@pytest.mark.parametrize(
    "earlier, written, outcome, left",
    [
        # dbt reports the failure to write (a full disk) as a failed run: the earlier file is back.
        (EARLIER, CUT, {"STAND_IN_STDOUT": "Runtime Error", "STAND_IN_EXIT": "1"}, EARLIER),
        (EARLIER, CUT, {"STAND_IN_STDERR": "No space left on device"}, EARLIER),
        # A file the failed run began from nothing and left cut short is removed.
        (None, CUT, {"STAND_IN_EXIT": "2"}, None),
        # What a failed run wrote whole stays, as does whatever a successful run wrote.
        (EARLIER, NEW, {"STAND_IN_EXIT": "1"}, NEW),
        (EARLIER, CUT, {}, CUT),
    ],
    ids=["failure marker", "error text", "new file", "whole", "success"],
)
def test_a_failed_run_puts_back_the_artifact_it_cut_short(
    project_at, stand_in_dbt, monkeypatch, earlier, written, outcome, left
):
    project = project_at("1.4")
    target = Path(project.target_path)
    target.mkdir()
    manifest = json.dumps({"nodes": {}})
    (target / "manifest.json").write_text(manifest)
    if earlier is not None:
        (target / "run_results.json").write_text(earlier)
    monkeypatch.setenv("STAND_IN_RUN_RESULTS", written)
    for name, value in outcome.items():
        monkeypatch.setenv(name, value)

    success = project.run_dbt_command(["run"], write_json=True)[2]

    assert success is not bool(outcome)
    path = target / "run_results.json"
    assert (path.read_text() if path.exists() else None) == left
    assert (target / "manifest.json").read_text() == manifest
    assert sorted(p.name for p in target.iterdir()) == sorted(
        [".kestrovan.lock", "manifest.json"] + (["run_results.json"] if left else [])
    )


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


# --- compile, docs generate and node selection ----------------------------------------------------

GRAPH_MANIFEST = {
    "nodes": {"model.p.a": {}, "model.p.b": {}, "model.p.c": {}},
    "sources": {},
    "parent_map": {"model.p.a": [], "model.p.b": ["model.p.a"], "model.p.c": ["model.p.b"]},
}


@pytest.fixture
def recorded_runs(monkeypatch):
    """Replace run_dbt_command of a project by a recorder; returns (install, calls)."""
    calls = []

    def install(project, result=("", "", True)):
        def run(command, cli_args=None, **kwargs):
            calls.append((list(command), cli_args, kwargs))
            return result

        monkeypatch.setattr(project, "run_dbt_command", run, raising=False)

    return install, calls


@pytest.mark.parametrize(
    "node_ids,kwargs,command",
    [
        (
            ["model.p.orders"],
            {"predecessor_depth": 3, "successor_depth": 2},
            ["compile", "-f", "-s", "orders"],
        ),
        (None, {}, ["compile", "-f"]),
        ([], {}, ["compile", "-f"]),
        (["model.p.orders"], {"prevent_recursion": False}, ["compile", "-s", "orders"]),
        (["source.p.raw.orders"], {}, ["compile", "-f", "-s", "orders"]),
        (["model.p.a", "model.p.c"], {}, ["compile", "-f", "-s", "a", "c"]),
        (
            ["model.p.a", "model.p.c"],
            {"successor_depth": 1},
            ["compile", "-f", "-s", "a", "c", "b"],
        ),
    ],
)
def test_compile_command(project_at, recorded_runs, write_json, node_ids, kwargs, command):
    project = project_at("1.8")
    write_json(project.manifest_path, GRAPH_MANIFEST)
    install, calls = recorded_runs
    install(project)
    assert tuple(project.dbt_compile(node_ids, **kwargs)) == ("", "", True)
    [(sent, cli_args, sent_kwargs)] = calls
    # The bare names follow "-s" in the order the graph walk gives, which is not fixed.
    head = command[: command.index("-s") + 1] if "-s" in command else command
    assert sent[: len(head)] == head
    assert sorted(sent[len(head) :]) == sorted(command[len(head) :])
    assert cli_args is None
    assert sent_kwargs == {"write_json": True, "dbt_cache": False, "defer": False}
    # A selection of one id or none never needs the model graph.
    assert hasattr(project, "model_graph") == (node_ids is not None and len(node_ids) > 1)


def test_compile_rereads_manifest_even_when_the_run_fails(project_at, recorded_runs, write_json):
    project = project_at("1.8")
    install, calls = recorded_runs
    install(project, result=("", "Compilation Error", False))
    write_json(project.manifest_path, {"nodes": {"first": {}}})
    project.mount_manifest()
    write_json(project.manifest_path, {"nodes": {"second": {}}})
    result = project.dbt_compile(
        ["model.p.m"], write_json=False, dbt_cache=True, update_manifest=True, defer=True
    )
    assert tuple(result) == ("", "Compilation Error", False)
    assert calls[0][2] == {"write_json": False, "dbt_cache": True, "defer": True}
    assert project.manifest == {"nodes": {"second": {}}}


def test_compile_with_defer_and_no_deferral_directory(project_at, monkeypatch):
    project = project_at("1.8", deferral=False)
    started = []
    monkeypatch.setattr(project, "dbt_runner", lambda *a, **k: started.append(a), raising=False)
    with pytest.raises(Exception, match="No deferral target path specified"):
        project.dbt_compile(["model.p.m"], defer=True)
    assert started == []


@pytest.mark.parametrize(
    "dialect,compile_,command",
    [
        ("postgres", None, ["docs", "generate", "--no-compile"]),
        ("postgres", True, ["docs", "generate"]),
        ("snowflake", False, ["docs", "generate", "--no-compile"]),
        # dbt-duckdb builds its catalog only after a compile step, so DuckDB always compiles.
        ("duckdb", None, ["docs", "generate"]),
    ],
)
def test_docs_generate_command(project_at, recorded_runs, dialect, compile_, command):
    project = project_at("1.8", dialect=dialect)
    install, calls = recorded_runs
    install(project)
    if compile_ is None:
        project.dbt_docs_generate()
    else:
        project.dbt_docs_generate(compile=compile_)
    assert calls == [(command, None, {"write_json": True, "dbt_cache": True})]


def test_node_list(project_at, write_json):
    project = project_at("1.8")
    write_json(project.manifest_path, GRAPH_MANIFEST)
    # One id comes back as given, even one the manifest lacks; the same list object.
    one = ["model.p.nowhere"]
    assert project.get_node_list(one, 5, 5) is one
    # No ids: every node of the loaded manifest, which must be mounted first.
    with pytest.raises(AttributeError):
        project.get_node_list([], None, None)
    project.mount_manifest()
    assert project.get_node_list(None, 0, 0) == ["model.p.a", "model.p.b", "model.p.c"]
    assert sorted(project.get_node_list(["model.p.a", "model.p.b"], 0, None)) == [
        "model.p.a",
        "model.p.b",
        "model.p.c",
    ]


@pytest.mark.dbt
def test_real_compile_through_the_lookup(tiny_project):
    # Nothing built yet: the lookup parses for the manifest, then compiles the one model.
    project = DBTProject(dbt_root_path=str(tiny_project), dialect="duckdb", version="1.8")
    errors = []
    sql = project.get_compiled_sql("model.tiny.expensive_items", errors=errors)
    assert errors == []
    assert textwrap.dedent(sql).strip() == (
        'select id, name from "tiny"."main"."stg_items" where price > 4'
    )
    assert os.path.exists(
        os.path.join(project.compiled_sql_path, "tiny", "models", "expensive_items.sql")
    )
