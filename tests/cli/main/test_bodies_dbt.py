"""The dbt pass-through sub-command, run as `python -m kestrovan dbt ...`.

What reaches dbt is checked with a recording `dbt` first on the search path; real dbt runs on
copies of the example project and of a project whose build fails a test."""

import json
import os
import sys

import pytest

from tests.helpers import (
    DBT14_BIN,
    EXAMPLES,
    FIXTURES,
    VENV_BIN,
    copy_project,
    one_json_line,
    run_cli,
)

# The runner's own flags before the command (no JSON artifacts, no colours, no cache).
FLAGS_1_5_ON = ["--no-write-json", "--no-use-colors", "--no-populate-cache"]
FLAGS_1_4 = [
    "--no-write-json",
    "--no-use-colors",
    "--no-anonymous-usage-stats",
    "--cache-selected-only",
]

RECORDER = """\
#!{python}
import json, os, sys
print(json.dumps({{"argv": sys.argv[1:], "cwd": os.getcwd()}}))
"""


@pytest.fixture
def shop(tmp_path):
    return copy_project(EXAMPLES / "shop", tmp_path)


@pytest.fixture
def recorder(tmp_path):
    """Search path with a `dbt` that prints its arguments and working directory as JSON."""
    folder = tmp_path / "recorder"
    folder.mkdir()
    script = folder / "dbt"
    script.write_text(RECORDER.format(python=sys.executable))
    script.chmod(0o755)
    return {"PATH": os.pathsep.join([str(folder), str(VENV_BIN), os.environ.get("PATH", "")])}


def project_options(project, target, version="1.8"):
    options = ["--project-dir", str(project), "--target-dir", str(target), "--dialect", "duckdb"]
    return options + (["--version", version] if version else [])


def recorded(done):
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert result["success"] is True, result
    return json.loads(result["stdout"])


@pytest.mark.parametrize(
    "words, to_dbt",
    [
        (["run", "-s", "stg_orders"], ["run", "-s", "stg_orders"]),
        # --help is dbt's, not ours: no help text of our own, one JSON line as always.
        (["run", "-s", "a", "--help"], ["run", "-s", "a", "--help"]),
        (
            ["build", "--select", "a b", "--vars", "{'k': 1}", "--full-refresh", "-x"],
            ["build", "--select", "a b", "--vars", "{'k': 1}", "--full-refresh", "-x"],
        ),
        # After a lone "--" our own option names are dbt's words; a second "--" is kept.
        (
            [
                "run",
                "--",
                "--target-dir",
                "x",
                "--project-dir",
                "y",
                "--no-force-terminal",
                "--",
                "z",
            ],
            ["run", "--target-dir", "x", "--project-dir", "y", "--no-force-terminal", "--", "z"],
        ),
    ],
    ids=["select", "help", "foreign-options", "double-dash"],
)
@pytest.mark.dbt
def test_extra_words_reach_dbt_unchanged(shop, tmp_path, recorder, words, to_dbt):
    target = tmp_path / "target"
    got = recorded(run_cli("dbt", *project_options(shop, target), *words, env=recorder))
    assert got["argv"] == [*FLAGS_1_5_ON, *to_dbt, "--target-path", str(target)]
    assert got["cwd"] == str(shop)


@pytest.mark.dbt
def test_own_options_are_taken_anywhere_before_double_dash(shop, tmp_path, recorder):
    target = tmp_path / "mine"
    done = run_cli(
        "dbt",
        "--project-dir",
        str(shop),
        "run",
        "--dialect",
        "duckdb",
        "-s",
        "x",
        "--version",
        "1.8",
        "--target-dir",
        str(target),
        "--no-force-terminal",
        "--force-terminal",
        env=recorder,
    )
    # Still a child process: the last of the flag pair wins.
    assert recorded(done)["argv"] == [*FLAGS_1_5_ON, "run", "-s", "x", "--target-path", str(target)]


@pytest.mark.parametrize("version, flags", [("1.7", FLAGS_1_5_ON), ("1.4", FLAGS_1_4)])
@pytest.mark.dbt
def test_version_behind_the_dbt_word_is_our_option(shop, tmp_path, recorder, version, flags):
    target = tmp_path / "target"
    done = run_cli(
        "dbt",
        *project_options(shop, target, version=None),
        "run",
        "--version",
        version,
        env=recorder,
    )
    assert recorded(done)["argv"] == [*flags, "run", "--target-path", str(target)]


@pytest.mark.dbt
def test_dbt_1_4_runs_as_child_process_even_without_force_terminal(shop, tmp_path, recorder):
    target = tmp_path / "target"
    done = run_cli(
        "dbt",
        *project_options(shop, target, version="1.4"),
        "--no-force-terminal",
        "ls",
        env=recorder,
    )
    # dbt 1.4 takes no --target-path on ls: the child finds the directory in DBT_TARGET_PATH.
    assert recorded(done)["argv"] == [*FLAGS_1_4, "ls"]


@pytest.mark.skipif(not (DBT14_BIN / "dbt").exists(), reason="the dbt 1.4 environment is missing")
@pytest.mark.dbt
def test_dbt_1_4_runs_the_sub_commands_that_take_no_target_path(shop):
    (shop / "macros" / "say_hello.sql").write_text(
        "{% macro say_hello() %}{{ log('hello from dbt 1.4', info=true) }}{% endmacro %}\n"
    )
    target = shop / "target"
    env = {"PATH": os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])}
    for words, said in [
        (["seed"], "Completed successfully"),
        (["run", "-s", "stg_customers"], "Completed successfully"),
        (["snapshot"], "Completed successfully"),
        (["ls"], "shop.marts.customers"),
        (["source", "freshness"], "Done."),
        (["run-operation", "say_hello"], "hello from dbt 1.4"),
        (["clean"], "Finished cleaning"),
    ]:
        if words == ["clean"]:
            # The run before wrote its files into the target directory, named by DBT_TARGET_PATH.
            assert (target / "run" / "shop" / "snapshots").is_dir()
        done = run_cli("dbt", *project_options(shop, target, version="1.4"), *words, env=env)
        assert done.returncode == 0, done.stderr.decode()
        result = one_json_line(done.stdout)
        assert (result["success"], result["stderr"]) == (True, ""), (words, result)
        assert said in result["stdout"], (words, result)
    assert not target.exists()


@pytest.mark.parametrize("mode", ["--force-terminal", "--no-force-terminal"])
@pytest.mark.dbt
def test_real_dbt_seed_then_run_one_model(shop, tmp_path, mode):
    target = tmp_path / "out"
    for words in (["seed"], ["run", "-s", "stg_orders"]):
        done = run_cli("dbt", *project_options(shop, target), mode, *words)
        assert done.returncode == 0, done.stderr.decode()
        # dbt's log lines travel only inside the JSON line.
        result = one_json_line(done.stdout)
        assert list(result) == ["success", "stdout", "stderr"]
        assert result["success"] is True, result
        assert "Completed successfully" in result["stdout"]
        assert b"Running with dbt" not in done.stderr
    assert "OK created sql view model main.stg_orders" in result["stdout"]
    assert (target / "run" / "shop" / "models" / "staging" / "stg_orders.sql").is_file()
    assert not (target / "run" / "shop" / "models" / "marts").exists()
    # The runner asks for no JSON artifacts.
    assert not (target / "manifest.json").exists()
    assert not (target / "run_results.json").exists()
    assert not (shop / "target").exists()


@pytest.mark.parametrize("mode", ["--force-terminal", "--no-force-terminal"])
@pytest.mark.dbt
def test_failing_data_test_is_reported_not_raised(tmp_path, mode):
    project = copy_project(FIXTURES / "failing_test", tmp_path)
    done = run_cli("dbt", *project_options(project, project / "target"), mode, "build")
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "FAIL 1 no_id_one" in result["stdout"]


def test_no_extra_words_prints_the_failure_form(shop, tmp_path, recorder):
    done = run_cli("dbt", *project_options(shop, tmp_path / "target"), env=recorder)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout == (
        b'{"success": false, "stdout": "", "stderr": "No dbt sub-command in: []"}\n'
    )


def test_missing_dbt_program_is_a_failure_result(shop, tmp_path):
    # No dbt on the search path, nor beside the interpreter (which the program is told is
    # elsewhere).
    empty = tmp_path / "no-dbt-here"
    empty.mkdir()
    program = (
        "import sys; sys.executable = sys.argv.pop(1); "
        "from kestrovan.cli.main import run_program; run_program()"
    )
    args = ["dbt", *project_options(shop, tmp_path / "target"), "--force-terminal", "run"]
    import subprocess

    from tests.helpers import cli_env

    environment = cli_env()
    environment["PATH"] = str(empty)
    done = subprocess.run(
        [sys.executable, "-c", program, str(empty / "python"), *args],
        env=environment,
        capture_output=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is False and result["stdout"] == ""
    assert "No such file or directory: 'dbt'" in result["stderr"]


def test_missing_project_directory_exits_1_with_nothing_printed(tmp_path, recorder):
    done = run_cli(
        "dbt", *project_options(tmp_path / "absent", tmp_path / "target"), "run", env=recorder
    )
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"Traceback" in done.stderr


# --- what dbt's in-process runner hands back ------------------------------------------------------


@pytest.mark.dbt
def test_failed_in_process_run_reports_dbt_message(shop):
    done = run_cli(
        "dbt",
        *project_options(shop, shop / "target"),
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
        *project_options(shop, shop / "target"),
        "--deferral-target-dir",
        str(state),
        cwd=shop,
    )
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert str(state) in result["stderr"]


# --- the dbt program of child runs --------------------------------------------------------------


@pytest.mark.dbt
def test_child_dbt_found_beside_the_interpreter_without_it_on_the_search_path(shop, tmp_path):
    # The environment's own entry script, run without activating the environment: the search path
    # holds no dbt at all.
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    done = run_cli_script(
        ["dbt", *project_options(shop, shop / "target"), "parse"],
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
