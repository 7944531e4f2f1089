"""The bodies of the project sub-commands, run as `python -m kestrovan ...`.

The dbt pass-through: what reaches dbt is checked with a recording `dbt` first on the search path;
real dbt runs on copies of the example project and of a project whose build fails a test; a failed
run of a sub-command that rewrites artifacts leaves them as they were; a --target-path among dbt's
words is refused unless it names the --target-dir folder; a global option with a value, before the
sub-command or after it, leaves every guard on and DuckDB's catalog built; every sub-command it
offers does what plain dbt does, on DuckDB and on PostgreSQL. parse, compile,
docs-generate and get on real dbt-duckdb projects, each answer one line. The usage event of a
lineage request, sent to a stand-in collector only when both settings are given. A guarded command
names an error of its work, running out of memory included, and the answer of preview, describe
and validate is written inside the guard."""

import gzip
import http.server
import io
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import zlib

import pytest

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.preview.query import PreviewOutput
from kestrovan.cli.project import DBTProject
from tests.bad_files import failed_run, kestrovan, put_odd_entry
from tests.cli.main.command_line import pass_through_options
from tests.cli.main.side_by_side import (
    ARTIFACT_WRITERS,
    SUB_COMMANDS,
    artifacts,
    built_shop_on,
    data_lines,
    pass_through,
    plain_dbt,
)
from tests.cli.preview.warehouse_projects import copy_built, shop_args
from tests.dbt_runs import starts_dbt
from tests.helpers import (
    DBT14_BIN,
    EXAMPLES,
    FIXTURES,
    VENV_BIN,
    FailingStdout,
    cli_env,
    copy_project,
    one_json_line,
    project_options,
    run_cli,
    snapshot_files,
)
from tests.postgres_server import pg_database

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
    got = recorded(run_cli("dbt", *pass_through_options(shop, target), *words, env=recorder))
    assert got["argv"] == [*FLAGS_1_5_ON, *to_dbt, "--target-path", str(target)]
    assert got["cwd"] == str(shop)


@pytest.mark.parametrize("mode", ["--force-terminal", "--no-force-terminal"])
@pytest.mark.dbt
def test_a_target_path_among_dbts_words_that_is_not_the_target_dir_is_refused(
    shop, tmp_path, recorder, mode
):
    """The target folder is given once: dbt would write where no lock guards it, and lose to
    --target-dir without a word."""
    target = tmp_path / "target"
    for words, named in [
        (["run", "--target-path", "elsewhere"], "'elsewhere'"),
        (["build", f"--target-path={tmp_path}/other"], f"'{tmp_path}/other'"),
    ]:
        done = run_cli("dbt", *pass_through_options(shop, target), mode, *words, env=recorder)
        assert done.returncode == 0, done.stderr.decode()
        assert one_json_line(done.stdout) == {
            "success": False,
            "stdout": "",
            "stderr": f"--target-path {named} among dbt's arguments names another folder than "
            f"the project's target folder '{target}': give the target folder once, as "
            "--target-dir",
        }
    assert not target.exists() and not (shop / "elsewhere").exists()
    # Naming the same folder is no conflict.
    done = run_cli(
        "dbt",
        *pass_through_options(shop, target),
        "run",
        "--target-path",
        str(target),
        env=recorder,
    )
    assert recorded(done)["argv"][-4:] == ["--target-path", str(target)] * 2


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
        *pass_through_options(shop, target, version=None),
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
        *pass_through_options(shop, target, version="1.4"),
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
        done = run_cli("dbt", *pass_through_options(shop, target, version="1.4"), *words, env=env)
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
        done = run_cli("dbt", *pass_through_options(shop, target), mode, *words)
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
    done = run_cli("dbt", *pass_through_options(project, project / "target"), mode, "build")
    assert done.returncode == 0, done.stderr.decode()
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "FAIL 1 no_id_one" in result["stdout"]


def test_no_extra_words_prints_the_failure_form(shop, tmp_path, recorder):
    done = run_cli("dbt", *pass_through_options(shop, tmp_path / "target"), env=recorder)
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
    args = ["dbt", *pass_through_options(shop, tmp_path / "target"), "--force-terminal", "run"]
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


@pytest.mark.parametrize("words", ARTIFACT_WRITERS, ids=" ".join)
def test_a_failed_pass_through_run_leaves_every_artifact_whole(make_root, stand_in_dbt, words):
    """dbt cuts graph_summary.json short (a full disk) and fails: the earlier one comes back, and
    the other artifacts stay as they were."""
    root = make_root()
    target = root / "target"
    target.mkdir()
    earlier = {
        "manifest.json": '{"nodes": {}}',
        "graph_summary.json": '{"linked": {}}',
        "catalog.json": '{"nodes": {}}',
    }
    for name, text in earlier.items():
        (target / name).write_text(text)
    env = {
        "PATH": os.environ["PATH"],
        "STAND_IN_ARTIFACT": "graph_summary.json",
        "STAND_IN_ARTIFACT_TEXT": '{"linked": {"0": {"na',
        "STAND_IN_EXIT": "1",
    }

    done = run_cli("dbt", *project_options(root, version="1.4"), *words, env=env)

    assert one_json_line(done.stdout)["success"] is False, done.stdout
    started = stand_in_dbt("args")
    assert started[started.index(words[0]) :][: len(words)] == words
    assert {p.name: p.read_text() for p in target.iterdir() if p.is_file()} == {
        ".kestrovan.lock": "",
        **earlier,
    }


# dbt's global options that take a value, as CI scripts write them: before the sub-command or after
# it, the value as the next word or joined to the option ("--log-level=info", "-tdev").
GLOBAL_OPTIONS = [
    ("--log-level", "info"),
    ("--log-format", "json"),
    ("--printer-width", "100"),
    ("--profile", "shop"),
    ("-t", "dev"),
]


def with_global_option(words, option, value, place, spelling):
    """`words` (a dbt command line) with the global option, placed and spelt as asked."""
    given = [option, value]
    if spelling == "joined":
        given = [option + ("=" if option.startswith("--") else "") + value]
    return given + words if place == "before" else words + given


GLOBAL_OPTION_CASES = [
    pytest.param(option, value, place, spelling, id=f"{option}-{place}-{spelling}")
    for option, value in GLOBAL_OPTIONS
    for place in ("before", "after")
    for spelling in ("spaced", "joined")
]


@pytest.mark.parametrize("option, value, place, spelling", GLOBAL_OPTION_CASES)
def test_a_global_option_with_a_value_leaves_every_guard_on(
    make_root, stand_in_dbt, tmp_path, option, value, place, spelling
):
    """Wherever it stands, a global option's value is never taken for the sub-command: a failed
    docs generate gives the catalog back, a folder in the lock's place refuses a run, and so does
    a --target-path that names another folder; dbt starts for none of the last two."""
    root = make_root()
    target = root / "target"
    target.mkdir()
    catalog = '{"nodes": {"model.proj.a": {}}, "sources": {}}'
    (target / "catalog.json").write_text(catalog)
    env = {
        "PATH": os.environ["PATH"],
        "STAND_IN_ARTIFACT": "catalog.json",
        "STAND_IN_ARTIFACT_TEXT": '{"nodes": {}, "sources": {}, "errors": ["failed"]}',
        "STAND_IN_EXIT": "1",
    }

    def pass_through(*words):
        words = with_global_option(list(words), option, value, place, spelling)
        done = run_cli("dbt", *project_options(root), *words, env=env)
        assert done.returncode == 0, done.stderr.decode()
        return one_json_line(done.stdout)

    failed = pass_through("docs", "generate")
    assert failed["success"] is False
    assert (target / "catalog.json").read_text() == catalog

    started = tmp_path / "record" / "args"
    started.unlink()
    (target / "catalog.json").unlink()
    (target / ".kestrovan.lock").unlink(missing_ok=True)
    (target / ".kestrovan.lock").mkdir()
    refused = pass_through("run")
    assert (refused["success"], refused["stdout"]) == (False, "")
    assert f"'{target}/.kestrovan.lock' is a folder, not a file" in refused["stderr"]
    (target / ".kestrovan.lock").rmdir()

    refused = pass_through("run", "--target-path", "elsewhere")
    assert (refused["success"], refused["stdout"]) == (False, "")
    assert refused["stderr"].startswith("--target-path 'elsewhere' among dbt's arguments")
    assert not started.exists()


@pytest.mark.parametrize("option, value, place, spelling", GLOBAL_OPTION_CASES)
@pytest.mark.dbt
def test_docs_generate_with_a_global_option_builds_the_catalog_on_duckdb(
    seeded_copy, option, value, place, spelling
):
    """dbt-duckdb builds no catalog without its cache: a global option's value before `docs
    generate` must not hide that the sub-command is the catalog's."""
    target = seeded_copy / "target"
    nodes = len(json.loads((target / "catalog.json").read_text())["nodes"])
    words = with_global_option(["docs", "generate"], option, value, place, spelling)

    done = run_cli("dbt", *project_options(seeded_copy), *words)

    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)
    assert answer["success"] is True, answer["stdout"][-3000:] + answer["stderr"][-3000:]
    assert len(json.loads((target / "catalog.json").read_text())["nodes"]) == nodes


@pytest.fixture(scope="module")
@starts_dbt
def duckdb_shop(tmp_path_factory):
    return built_shop_on("duckdb", tmp_path_factory.mktemp("duckdb"))


@pytest.fixture(scope="module")
@starts_dbt
def postgres_shop(postgres, tmp_path_factory):
    with pg_database(postgres) as facts:
        yield built_shop_on("postgres", tmp_path_factory.mktemp("postgres"), facts)


# One project built per warehouse: a warehouse's rows share a worker. On PostgreSQL they share its
# database too, each run leaving it as a build left it.
@pytest.mark.parametrize(
    "warehouse, words",
    [
        pytest.param(
            warehouse,
            words,
            id=f"{warehouse}-{words[0]}" + ("-generate" if words[0] == "docs" else ""),
            marks=pytest.mark.xdist_group(f"pass_through_{warehouse}"),
        )
        for warehouse in ("duckdb", "postgres")
        for words in SUB_COMMANDS
    ],
)
@pytest.mark.dbt
def test_the_pass_through_does_what_plain_dbt_does(request, tmp_path, clean_env, warehouse, words):
    """Each sub-command on a copy of the built shop: plain dbt, then the pass-through as a child
    process (writing no JSON artifacts, as it is built to) and in-process given --write-json. Both
    succeed as plain dbt does; in-process they leave the same files in the target folder, saying
    the same of the project, and as a child those it leaves are among them; dbt's data lines
    agree."""
    base, env = request.getfixturevalue(f"{warehouse}_shop")
    root = copy_built(base, tmp_path)
    words = [word.format(state=root / "target") for word in words]

    plain = plain_dbt(root, words, env)
    child = pass_through(root, words, warehouse, env, "child", "--force-terminal")
    in_process = pass_through(
        root, words, warehouse, env, "in_process", "--no-force-terminal", "--write-json"
    )

    assert plain.returncode == 0, plain.stdout[-4000:] + plain.stderr[-4000:]
    for answer in (child, in_process):
        assert answer["success"] is True, answer["stdout"][-4000:] + answer["stderr"][-4000:]
    expected = artifacts(root / "plain")
    assert artifacts(root / "in_process") == expected
    left = artifacts(root / "child")
    assert left == {name: expected.get(name) for name in left}
    assert (
        data_lines(child["stdout"]) == data_lines(in_process["stdout"]) == data_lines(plain.stdout)
    )


def test_missing_project_directory_exits_1_with_nothing_printed(tmp_path, recorder):
    done = run_cli(
        "dbt", *pass_through_options(tmp_path / "absent", tmp_path / "target"), "run", env=recorder
    )
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"Traceback" in done.stderr


@pytest.mark.dbt
def test_parse_writes_the_manifest_and_prints_dbt_output_inside_one_line(shop):
    done = run_cli("parse", *project_options(shop))
    assert done.returncode == 0, done.stderr
    result = one_json_line(done.stdout)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is True
    assert "Running with dbt" in result["stdout"]
    assert (shop / "target" / "manifest.json").is_file()


@pytest.mark.dbt
def test_docs_generate_writes_the_catalog(shop):
    # The catalog describes what is in the warehouse: load the seeds first.
    seeded = subprocess.run(
        [str(VENV_BIN / "dbt"), "seed", "--profiles-dir", str(shop)],
        cwd=shop,
        env=cli_env(),
        capture_output=True,
    )
    assert seeded.returncode == 0, seeded.stdout
    done = run_cli("docs-generate", *project_options(shop))
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    catalog = json.loads((shop / "target" / "catalog.json").read_text())
    assert not catalog.get("errors")
    assert len(catalog["sources"]) == 2
    assert "seed.shop.raw_customers" in catalog["nodes"]


@pytest.mark.dbt
def test_relative_target_dir_lands_in_the_working_directory(shop, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    done = run_cli("parse", *project_options(shop, target="out"), cwd=work)
    assert done.returncode == 0, done.stderr
    assert (work / "out" / "manifest.json").is_file()
    assert not (shop / "out").exists()


@pytest.mark.dbt
def test_target_directories_with_a_tilde_are_in_the_home_folder(shop, tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    env = {"HOME": str(home)}
    done = run_cli("parse", *project_options(shop, target="~/state"), cwd=work, env=env)
    assert done.returncode == 0, done.stderr
    assert (home / "state" / "manifest.json").is_file()
    done = run_cli(
        "compile",
        "model.shop.customers",
        *project_options(shop, target="~/out"),
        "--deferral-target-dir",
        "~/state",
        cwd=work,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert (home / "out" / "compiled" / "shop" / "models" / "marts" / "customers.sql").is_file()
    # Never a folder named "~" where the program ran.
    assert os.listdir(work) == []
    assert not list(shop.glob("**/~"))


def compiled(project, name, folder="marts"):
    return project / "target" / "compiled" / "shop" / "models" / folder / f"{name}.sql"


@pytest.mark.dbt
def test_compile_one_node_compiles_it_alone(shop):
    done = run_cli(
        "compile", "model.shop.customers", *project_options(shop), "--predecessor-depth", "1"
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert compiled(shop, "customers").is_file()
    assert not compiled(shop, "stg_orders", "staging").exists()


@pytest.mark.dbt
def test_compile_several_nodes_widens_the_selection_by_depth(shop):
    done = run_cli(
        "compile",
        "model.shop.customers",
        "model.shop.orders",
        *project_options(shop),
        "--predecessor-depth",
        "1",
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert compiled(shop, "customers").is_file() and compiled(shop, "orders").is_file()
    assert compiled(shop, "stg_orders", "staging").is_file()
    assert not compiled(shop, "order_events").exists()


@pytest.mark.dbt
def test_compile_with_deferral_target(shop, tmp_path):
    state = tmp_path / "state"
    assert run_cli("parse", *project_options(shop, target=state)).returncode == 0
    done = run_cli(
        "compile",
        "model.shop.customers",
        *project_options(shop),
        "--deferral-target-dir",
        str(state),
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert compiled(shop, "customers").is_file()


@pytest.mark.parametrize(
    "words, expected",
    [
        (["version"], {"success": True, "stdout": "1.7", "stderr": ""}),
        (["dialect"], {"success": True, "stdout": "duckdb", "stderr": ""}),
        (["Dialect"], {"success": False, "stdout": "", "stderr": "Unknown key Dialect"}),
        (["version", "dialect"], {"success": True, "stdout": "1.7", "stderr": ""}),
    ],
)
def test_get(shop, words, expected):
    done = run_cli("get", *words, *project_options(shop, version="1.7"))
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout) == expected


def test_get_without_a_key_fails_with_status_1(shop):
    done = run_cli("get", *project_options(shop))
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"IndexError" in done.stderr


@pytest.mark.dbt
def test_failed_dbt_run_is_reported_not_raised(shop):
    (shop / "models" / "marts" / "broken.yml").write_text("version: 2\nmodels: [unclosed\n")
    done = run_cli("parse", *project_options(shop))
    assert done.returncode == 0
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "broken.yml" in result["stdout"] + result["stderr"]


@pytest.mark.parametrize(
    "breakage, args, message",
    [
        ("missing project", ["parse"], b"Project path do not exist: "),
        # (A manifest that is not whole JSON is built again; one wrong inside is refused.)
        (
            "corrupt manifest",
            ["compile", "model.shop.customers", "model.shop.orders"],
            b"ValueError: Could not read dbt manifest",
        ),
        (
            "broken profiles",
            ["compile", "model.shop.customers", "model.shop.orders"],
            b"manifest.json",
        ),
        ("no profiles anywhere", ["parse"], b"Could not find profiles.yml file"),
    ],
)
def test_bad_input_exits_1_and_leaves_the_project_untouched(
    shop, tmp_path, breakage, args, message
):
    env = {"HOME": str(tmp_path / "home")}
    project = shop
    if breakage == "missing project":
        project = tmp_path / "nowhere"
    elif breakage == "corrupt manifest":
        (shop / "target").mkdir()
        (shop / "target" / "manifest.json").write_text('{"nodes": []}')
    elif breakage == "broken profiles":
        (shop / "profiles.yml").write_text("shop:\n  target: dev\n  outputs: [unclosed\n")
    elif breakage == "no profiles anywhere":
        (shop / "profiles.yml").unlink()
    before = snapshot_files(shop)
    if breakage == "missing project":
        env["DBT_PROFILES_DIR"] = str(shop)
    done = run_cli(*args, *project_options(project), env=env)
    assert done.returncode == 1, done.stdout
    assert done.stdout == b""
    assert message in done.stderr, done.stderr.decode()
    assert snapshot_files(shop) == before


# Every sub-command that works on a project, with its words besides the project options.
PROJECT_COMMANDS = {
    "lineage": ["lineage", "model.shop.customers"],
    "validate": ["validate", "model.shop.customers"],
    "describe": ["describe", "model.shop.customers"],
    "preview": ["preview", "model.shop.customers"],
    "parse": ["parse"],
    "compile": ["compile", "model.shop.customers"],
    "docs-generate": ["docs-generate"],
    "get": ["get", "version"],
    "dbt": ["dbt", "ls"],
    "slim-ci": ["slim-ci", "--artifacts-dir-main", "base-target", "--pr-id", "pr_1"],
}


@pytest.mark.parametrize("kind", ["a link to nothing", "a pipe"])
@pytest.mark.parametrize("command", PROJECT_COMMANDS)
def test_a_dbt_project_yml_that_cannot_be_read_is_answered_naming_it(shop, tmp_path, command, kind):
    # Something else than a file under its name is answered as a refused dbt run is, in one line,
    # by every sub-command: never a trace.
    outside = tmp_path / "outside"
    outside.mkdir()
    yml = put_odd_entry(shop / "dbt_project.yml", kind, outside)
    before = snapshot_files(shop)

    done = run_cli(*PROJECT_COMMANDS[command], *project_options(shop), cwd=tmp_path)

    assert failed_run(done) == (
        f"'{yml}' is a symbolic link to '{outside / 'dbt_project.yml.gone'}', which does not exist"
        if kind == "a link to nothing"
        else f"'{yml}' is not a regular file: it is a pipe"
    )
    assert snapshot_files(shop) == before
    assert not (shop / "target").exists()
    assert list(outside.iterdir()) == []


@pytest.mark.dbt
@pytest.mark.parametrize(
    "words",
    [
        ["get", "version"],
        ["parse"],
        ["compile", "model.tiny.stg_items"],
        ["docs-generate"],
        ["lineage", "model.tiny.stg_items"],
        ["dbt", "ls"],
    ],
    ids=lambda words: words[0],
)
def test_a_project_that_lists_no_macro_folder_runs_what_needs_no_macro(tiny_project, words):
    # dbt takes "macro-paths: []"; only the sub-commands that run a temporary macro refuse it.
    yml = tiny_project / "dbt_project.yml"
    yml.write_text(yml.read_text().replace('["macros"]', "[]"))
    options = project_options(tiny_project)
    args = [*words, *options] if words[0] != "dbt" else [words[0], *options, *words[1:]]

    done = run_cli(*args)

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout)["success"] is True, done.stdout


@pytest.mark.skipif(not (DBT14_BIN / "dbt").exists(), reason="the dbt 1.4 environment is missing")
@pytest.mark.dbt
def test_parse_before_dbt_1_5_runs_the_dbt_child_process(shop):
    path = os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])
    done = run_cli("parse", *project_options(shop, version="1.4"), env={"PATH": path})
    assert done.returncode == 0, done.stderr
    result = one_json_line(done.stdout)
    assert result["success"] is True, result
    assert "Running with dbt=1.4" in result["stdout"]
    assert (shop / "target" / "manifest.json").is_file()


@pytest.mark.dbt
def test_failing_dbt_test_in_a_child_process_is_a_failed_run(tmp_path, monkeypatch):

    monkeypatch.setenv("PATH", os.pathsep.join([str(VENV_BIN), os.environ["PATH"]]))
    root = copy_project(FIXTURES / "failing_test", tmp_path)
    project = DBTProject(
        dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )
    out, err, success = project.run_dbt_command(["build"], force_terminal=True)
    assert "no_id_one" in out
    assert success is False
    assert shutil.which("dbt")


M = "model.shop."


class _Collector(http.server.BaseHTTPRequestHandler):
    """Records every request; answers the analytics batch POST like the service."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        encoding = self.headers.get("Content-Encoding", "")
        if encoding == "gzip":
            body = gzip.decompress(body)
        elif encoding == "deflate":
            body = zlib.decompress(body)
        self.server.requests.append(("POST", self.path, body))
        reply = b'{"results": {}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def do_CONNECT(self):
        self.server.requests.append(("CONNECT", self.path, b""))
        self.send_response(502)
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def collector():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Collector)
    server.requests = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    server.url = f"http://127.0.0.1:{server.server_address[1]}"
    yield server
    server.shutdown()
    server.server_close()
    thread.join(10)


def events_in(requests):
    found = []

    def walk(value):
        if isinstance(value, dict):
            if "event" in value and "distinct_id" in value:
                found.append((value["event"], value["distinct_id"]))
            for v in value.values():
                walk(v)
        elif isinstance(value, list):
            for v in value:
                walk(v)

    for method, _, body in requests:
        if method == "POST" and body:
            walk(json.loads(body))
    return found


def wait_for_events(server, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = events_in(list(server.requests))
        if found:
            return found
        time.sleep(0.1)
    return []


def proxied_to(server):
    """Settings that send every request that is not for the stand-in itself to the stand-in."""
    return {
        "HTTP_PROXY": server.url,
        "HTTPS_PROXY": server.url,
        "http_proxy": server.url,
        "https_proxy": server.url,
        "NO_PROXY": "127.0.0.1",
        "no_proxy": "127.0.0.1",
    }


@pytest.mark.parametrize(
    "license_key, distinct_id",
    [(None, "cli_license:NA"), ("", "cli_license:"), ("lic-123", "cli_license:lic-123")],
    ids=["unset", "empty", "set"],
)
def test_usage_event_is_sent_before_the_project_opens(
    collector, tmp_path, monkeypatch, license_key, distinct_id
):
    monkeypatch.delenv("KESTROVAN_KEY", raising=False)
    env = {
        **proxied_to(collector),
        "KESTROVAN_POSTHOG_KEY": "phc_test",
        "KESTROVAN_POSTHOG_HOST": collector.url,
    }
    if license_key is not None:
        env["KESTROVAN_KEY"] = license_key
    done = run_cli(
        "lineage", M + "customers", *project_options(tmp_path / "absent"), cwd=tmp_path, env=env
    )
    assert done.returncode == 1 and done.stdout == b""
    assert wait_for_events(collector) == [("kestrovan_cli.lineage", distinct_id)]
    assert all(method == "POST" for method, _, _ in collector.requests)


@pytest.mark.parametrize(
    "settings",
    [
        pytest.param({}, id="none"),
        pytest.param({"KESTROVAN_POSTHOG_HOST": "{url}"}, id="host-only"),
        pytest.param({"KESTROVAN_POSTHOG_KEY": "phc_test"}, id="key-only"),
        pytest.param(
            {"KESTROVAN_POSTHOG_KEY": "", "KESTROVAN_POSTHOG_HOST": "{url}"}, id="empty-key"
        ),
    ],
)
def test_no_usage_event_without_settings(collector, tmp_path, monkeypatch, settings):
    monkeypatch.delenv("KESTROVAN_POSTHOG_KEY", raising=False)
    monkeypatch.delenv("KESTROVAN_POSTHOG_HOST", raising=False)
    env = {**proxied_to(collector), "KESTROVAN_KEY": "lic-123"}
    env.update({k: v.format(url=collector.url) for k, v in settings.items()})
    done = run_cli(
        "lineage", M + "customers", *project_options(tmp_path / "absent"), cwd=tmp_path, env=env
    )
    assert done.returncode == 1 and done.stdout == b""
    # The client flushes at exit: after the process ended, nothing more can come.
    time.sleep(0.5)
    assert collector.requests == []


# Loaded at start-up through PYTHONPATH: every dbt run of the process runs out of memory, with
# Python's own empty MemoryError.
OUT_OF_MEMORY_SITECUSTOMIZE = """\
from kestrovan.cli.project import DBTProject


def run_dbt_command(self, *args, **kwargs):
    raise MemoryError()


DBTProject.run_dbt_command = run_dbt_command
"""


@pytest.mark.parametrize(
    "command",
    [["describe", "model.shop.orders"], ["dbt", "debug"], ["preview", "model.shop.orders"]],
    ids=lambda c: c[0],
)
def test_a_memory_error_in_a_guarded_command_is_named(seeded_copy, tmp_path, command):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(OUT_OF_MEMORY_SITECUSTOMIZE)

    done = kestrovan(*command, *project_options(seeded_copy), env={"PYTHONPATH": str(site)})

    assert failed_run(done) == "MemoryError"


@pytest.fixture
def built_copy(built_shop, tmp_path, clean_env):
    """A private copy of the example shop built with dbt-duckdb, its warehouse file included."""
    return copy_built(built_shop, tmp_path)


@pytest.mark.parametrize("fault", ["write fails", "answer not serialisable"])
@pytest.mark.parametrize("command", ["preview", "describe", "validate"])
def test_error_while_printing_gives_the_failure_answer(
    built_copy, recorded_workers, monkeypatch, command, fault
):
    import typer  # noqa: F401  (the application is built on first use and needs it loaded)

    from kestrovan.cli import main as cli_main
    from kestrovan.cli.preview import describe as describe_module
    from kestrovan.cli.preview import query as query_module
    from kestrovan.cli.preview import validate as validate_module

    if fault == "answer not serialisable":
        unserialisable = {
            "preview": (query_module, "query_preview", lambda: PreviewOutput(None, {1})),
            "validate": (
                validate_module,
                "get_validation_dialect",
                lambda: validate_module.ValidationOutput(None, {1}, None),
            ),
            "describe": (
                describe_module,
                "describe",
                lambda: describe_module.DescribeOutput(None, {1}),
            ),
        }
        module, name, result = unserialisable[command]
        monkeypatch.setattr(module, name, lambda *args: result())
        expected = "Object of type set is not JSON serializable"
    else:
        expected = "the pipe is gone"
    out = FailingStdout() if fault == "write fails" else io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    args = [command, "model.shop.orders", *shop_args(built_copy)]
    if command != "describe":
        args.append("--no-recompile")
    else:
        args.append("--no-update")
    cli_main.app(args, prog_name="kestrovan", standalone_mode=False)
    assert out.getvalue() == json.dumps({"success": False, "stdout": "", "stderr": expected}) + "\n"
