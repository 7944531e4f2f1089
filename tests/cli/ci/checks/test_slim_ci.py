"""The slim-ci sub-command end to end: a base project built and parsed, a pull-request copy that
changes models, both on one warehouse and one DBT_PROFILES_DIR; the pull request's changed models
and their children are built into the schema named by --pr-id, deferring to the base for the
rest."""

import errno
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
from datetime import datetime
from pathlib import Path
from types import SimpleNamespace

import duckdb
import pytest
from ruamel.yaml import YAML

from kestrovan.cli.ci.checks.slim_ci import (
    NO_RUN_RESULTS_REPORT,
    NOTHING_TO_BUILD_MSG,
    delete_ci_schemas,
    get_slim_ci_summary,
)
from kestrovan.cli.dbt.utils import delete_schema
from kestrovan.cli.project import DBTProject
from kestrovan.cli.transition import DBTTransition
from tests.cli.ci.slim_ci_projects import (
    PG_PROFILE,
    TINY_PROFILE,
    LoadedTransition,
    build_base,
    pull_request,
    slim_ci_args,
)
from tests.cli.preview.warehouse_projects import pg_env_of, pg_query
from tests.dbt_runs import starts_dbt
from tests.helpers import (
    cli_env,
    finish,
    one_json_line,
    run_cli,
    run_program,
    start_cli,
    wait_for,
)
from tests.postgres_server import pg_database

STG_CHANGED = {
    "models/stg_items.sql": "select id, name, price * 2 as price from {{ ref('raw_items') }}\n",
}
LEAF_FAILS = {
    "models/stg_items.sql": "select id, name, price + 0 as price from {{ ref('raw_items') }}\n",
    # A table, so that the bad cast runs while dbt builds it.
    "models/expensive_items.sql": (
        "{{ config(materialized='table') }}\n"
        "select cast(name as integer) as id from {{ ref('stg_items') }}\n"
    ),
}
LEAF_FIXED = {
    "models/expensive_items.sql": "select id, name from {{ ref('stg_items') }} where price > 4\n"
}


@pytest.fixture(scope="module")
@starts_dbt
def tiny_base(tmp_path_factory):
    dest = tmp_path_factory.mktemp("slim")
    return build_base(dest, "tiny", TINY_PROFILE.format(path=dest / "warehouse.duckdb"), {})


@pytest.fixture
def make_pair(tiny_base, tmp_path, clean_env):
    """make_pair(changes): a private copy of the built base (its warehouse file included) and a
    pull request with `changes`, sharing one profiles folder and one DuckDB file."""

    def make(changes):
        base = tmp_path / "base"
        shutil.copytree(tiny_base.base, base, ignore=shutil.ignore_patterns("logs"))
        warehouse = tmp_path / "warehouse.duckdb"
        shutil.copy(Path(tiny_base.profiles).parent / "warehouse.duckdb", warehouse)
        profiles = tmp_path / "profiles"
        profiles.mkdir()
        (profiles / "profiles.yml").write_text(TINY_PROFILE.format(path=warehouse))
        return SimpleNamespace(
            base=base,
            pr=pull_request(base, tmp_path, changes),
            profiles=profiles,
            warehouse=warehouse,
            env={"DBT_PROFILES_DIR": str(profiles)},
        )

    return make


def slim_ci(pair, pr_id, *extra, **kwargs):
    return run_cli(*slim_ci_args(pair, pr_id, *extra, **kwargs), env=pair.env)


def tables(warehouse):
    with duckdb.connect(str(warehouse), read_only=True) as con:
        return sorted(
            con.sql("select table_schema, table_name from information_schema.tables").fetchall()
        )


def run_results(pair):
    return json.loads((pair.pr / "target" / "run_results.json").read_text())


def outcome(pair):
    return sorted((r["unique_id"], r["status"]) for r in run_results(pair)["results"])


def profile_target(pair):
    return dict(YAML().load((pair.profiles / "profiles.yml").read_text())["tiny"]["outputs"]["dev"])


BASE_TABLES = [("main", "expensive_items"), ("main", "raw_items"), ("main", "stg_items")]


@pytest.mark.parametrize("pr_id", ["pr_17", "pr-17.Review", "UPPER"])
def test_builds_the_changed_model_and_its_children_into_the_pr_schema(make_pair, pr_id):
    pair = make_pair(STG_CHANGED)
    before = profile_target(pair)
    done = slim_ci(pair, pr_id)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is True and result["stderr"] == ""
    assert "Completed successfully" in result["stdout"]

    # The schema has exactly the given name; the unchanged seed is not built, but read from the
    # base through deferral.
    assert tables(pair.warehouse) == sorted(
        BASE_TABLES + [(pr_id, "expensive_items"), (pr_id, "stg_items")]
    )
    with duckdb.connect(str(pair.warehouse), read_only=True) as con:
        changed = con.sql(f'select price from "{pr_id}".stg_items order by id').fetchall()
        assert changed == [(6,), (10,)]
        assert con.sql("select price from main.stg_items order by id").fetchall() == [(3,), (5,)]

    args = run_results(pair)["args"]
    assert (args["which"], args["select"], args["defer"]) == ("build", ["state:modified+"], True)
    assert args["state"] == str(pair.base / "target")
    assert outcome(pair) == [
        ("model.tiny.expensive_items", "success"),
        ("model.tiny.stg_items", "success"),
    ]
    # The profile holds its own settings again (it had no schema key; the build added one).
    assert profile_target(pair) == before
    assert "both projects build into this one file" in (pair.profiles / "profiles.yml").read_text()


def test_report_pinned_on_the_real_run_results(make_pair):
    pair = make_pair(STG_CHANGED)
    assert slim_ci(pair, "pr_1").returncode == 0
    results = run_results(pair)
    for record in results["results"]:
        record["execution_time"] = 0.1234
    results["elapsed_time"] = 2.71
    report = get_slim_ci_summary(LoadedTransition(results), append_details=False)
    assert report == (
        "> [!Note]\n> - Run succeeded in 3.0 seconds\n\n ### Summary\n"
        '<table class="dataframe"><thead><tr style="text-align: right;"><th></th><th>status</th>'
        "<th>type</th><th>name</th><th>seconds</th><th>message</th><th>failures</th></tr></thead>"
        "<tbody><tr><td>&#9989;</td><td>success</td><td>model</td><td>stg_items</td><td>0.12</td>"
        "<td>OK</td><td>None</td></tr><tr><td>&#9989;</td><td>success</td><td>model</td>"
        "<td>expensive_items</td><td>0.12</td><td>OK</td><td>None</td></tr></tbody></table>"
    )
    full = get_slim_ci_summary(LoadedTransition(results))
    for label in ("Metadata", "Arguments", "Run results"):
        assert f"<details><summary>{label}</summary>\n<table" in full
    assert "<th>which</th><td>build</td>" in full and "state:modified+" in full


def test_a_failing_model_prints_success_false_and_exits_0(make_pair):
    pair = make_pair(LEAF_FAILS)
    before = profile_target(pair)
    done = slim_ci(pair, "pr_2")
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "expensive_items" in result["stdout"] and "Error" in result["stdout"]
    assert outcome(pair) == [
        ("model.tiny.expensive_items", "error"),
        ("model.tiny.stg_items", "success"),
    ]
    assert profile_target(pair) == before


@pytest.mark.parametrize(
    "version,expected",
    [
        # dbt retry runs only what failed in the earlier run.
        ("1.8", [("model.tiny.expensive_items", "success")]),
        # No dbt retry before 1.6: the deferred build of everything changed.
        ("1.5", [("model.tiny.expensive_items", "success"), ("model.tiny.stg_items", "success")]),
    ],
)
def test_retry_after_a_real_failing_build(make_pair, tmp_path, version, expected):
    pair = make_pair(LEAF_FAILS)
    assert one_json_line(slim_ci(pair, "pr_3").stdout)["success"] is False
    last_run = tmp_path / "last_run"
    last_run.mkdir()
    shutil.copy(pair.pr / "target" / "run_results.json", last_run)
    (pair.pr / "models" / "expensive_items.sql").write_text(
        LEAF_FIXED["models/expensive_items.sql"]
    )

    done = slim_ci(
        pair, "pr_3", "--retry", "--artifacts-dir-last-run", str(last_run), version=version
    )

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout)["success"] is True
    assert outcome(pair) == expected
    with duckdb.connect(str(pair.warehouse), read_only=True) as con:
        assert con.sql("select name from pr_3.expensive_items").fetchall() == [("pear",)]


def test_retry_after_a_run_that_built_nothing_is_the_normal_build(make_pair, tmp_path):
    """The earlier run had nothing to build: dbt retry would find no previous run, so the changes
    pushed since are built as usual."""
    pair = make_pair({})
    assert one_json_line(slim_ci(pair, "pr_10").stdout)["success"] is True
    assert run_results(pair)["results"] == []
    last_run = tmp_path / "last_run"
    last_run.mkdir()
    shutil.copy(pair.pr / "target" / "run_results.json", last_run)
    (pair.pr / "models" / "stg_items.sql").write_text(STG_CHANGED["models/stg_items.sql"])

    done = slim_ci(pair, "pr_10", "--retry", "--artifacts-dir-last-run", str(last_run))

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert result["success"] is True, result
    assert outcome(pair) == [
        ("model.tiny.expensive_items", "success"),
        ("model.tiny.stg_items", "success"),
    ]


def test_a_pull_request_that_changes_nothing_is_nothing_to_build(make_pair):
    pair = make_pair({})
    done = slim_ci(pair, "pr_4")
    assert done.returncode == 0
    assert one_json_line(done.stdout)["success"] is True
    assert run_results(pair)["results"] == []
    assert tables(pair.warehouse) == BASE_TABLES
    report = get_slim_ci_summary(LoadedTransition(run_results(pair)))
    assert report.startswith(
        "> [!Note]\n> - Run succeeded in 0 seconds\n\n ### Summary\n"
        + NOTHING_TO_BUILD_MSG
        + "\n\n ### Details\n"
    )


def test_an_earlier_runs_results_are_not_this_builds(make_pair, tmp_path, monkeypatch):
    """The pull request does not parse, so dbt writes no run results: the earlier run's file,
    copied in for a retry that does not happen, must not stand for this build's."""
    pair = make_pair({"models/expensive_items.sql": "select * from {{ ref('no_such_model') }}\n"})
    last_run = tmp_path / "last_run"
    last_run.mkdir()
    (last_run / "run_results.json").write_text(
        json.dumps(
            {
                "results": [{"status": "success", "unique_id": "model.tiny.expensive_items"}],
                "elapsed_time": 1.0,
                "metadata": {},
                "args": {},
            }
        )
    )
    done = slim_ci(pair, "pr_5", "--artifacts-dir-last-run", str(last_run))
    assert done.returncode == 0
    result = one_json_line(done.stdout)
    assert result["success"] is False and "no_such_model" in result["stdout"] + result["stderr"]
    assert not (pair.pr / "target" / "run_results.json").exists()

    monkeypatch.setenv("DBT_PROFILES_DIR", str(pair.profiles))
    transition = DBTTransition.create_for_ci(
        str(pair.pr),
        str(pair.pr / "target"),
        str(pair.base / "target"),
        "duckdb",
        "1.8",
        deps=False,
    )
    transition.after.get_run_results()
    assert get_slim_ci_summary(transition) == NO_RUN_RESULTS_REPORT


def test_base_artifacts_without_a_manifest_are_parsed_first(make_pair):
    pair = make_pair(STG_CHANGED)
    (pair.base / "target" / "manifest.json").unlink()
    done = slim_ci(pair, "pr_6")
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout)["success"] is True
    assert (pair.base / "target" / "manifest.json").is_file()
    assert outcome(pair) == [
        ("model.tiny.expensive_items", "success"),
        ("model.tiny.stg_items", "success"),
    ]


def test_missing_profile_exits_1_with_nothing_on_stdout(make_pair, tmp_path):
    pair = make_pair(STG_CHANGED)
    done = run_cli(*slim_ci_args(pair, "pr_7"), env={"HOME": str(tmp_path / "home")})
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"Could not find profiles.yml file" in done.stderr


# What DBT_PROFILES_DIR may name in place of a folder with a readable profiles.yml, and how the
# answer names it ({file} the profiles.yml there).
UNREADABLE_PROFILES = {
    "a folder without one": "{file}' does not exist: DBT_PROFILES_DIR names a folder without a "
    "profiles.yml",
    "no folder": "{file}' does not exist: DBT_PROFILES_DIR names a folder without a profiles.yml",
    "a link to nothing": "{file}' is a symbolic link to '{folder}/gone.yml', which does not exist",
    "a pipe": "{file}' is not a regular file: it is a pipe",
    "a folder": "{file}' is not a regular file: it is a folder",
}


@pytest.mark.parametrize("kind", UNREADABLE_PROFILES)
def test_a_profiles_file_that_cannot_be_read_is_answered_naming_it(make_pair, tmp_path, kind):
    """As a dbt run that reads it answers: one line, exit status 0, nothing built."""
    pair = make_pair(STG_CHANGED)
    folder = tmp_path / "elsewhere"
    if kind != "no folder":
        folder.mkdir()
    file = folder / "profiles.yml"
    if kind == "a link to nothing":
        file.symlink_to(folder / "gone.yml")
    elif kind == "a pipe":
        os.mkfifo(file)
    elif kind == "a folder":
        file.mkdir()
    before = tables(pair.warehouse)

    done = run_cli(*slim_ci_args(pair, "pr_12"), env={"DBT_PROFILES_DIR": str(folder)})

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout) == {
        "success": False,
        "stdout": "",
        "stderr": "'" + UNREADABLE_PROFILES[kind].format(file=file, folder=folder),
    }
    assert tables(pair.warehouse) == before
    assert not (pair.pr / "target" / "run_results.json").exists()


BAD_PROFILES = {
    # profiles.yml text, the error line that names it with what is wrong
    "no such target": (
        TINY_PROFILE.replace("target: dev", "target: prod"),
        "Exception: The profile 'tiny' in {file} does not have a target named 'prod'",
    ),
    "no outputs": (
        "tiny:\n  target: dev\n",
        "Exception: The profile 'tiny' in {file} has no \"outputs\"",
    ),
    "no such profile": (
        "other:\n  target: dev\n",
        "Exception: The dbt profiles file {file} has no profile named 'tiny'",
    ),
    "empty profile": ("tiny:\n", "Exception: The profile 'tiny' in {file} has no \"outputs\""),
    "a list": ("- tiny\n", "Exception: The dbt profiles file {file} holds no mapping of profiles"),
    "not YAML": ("tiny: [\n", "ValueError: '{file}' is not valid YAML: "),
}


@pytest.mark.parametrize("case", BAD_PROFILES)
def test_a_bad_profiles_file_is_named_with_what_is_wrong(make_pair, case):
    pair = make_pair(STG_CHANGED)
    text, said = BAD_PROFILES[case]
    profiles = pair.profiles / "profiles.yml"
    profiles.write_text(text.format(path=pair.warehouse))
    done = slim_ci(pair, "pr_10")
    assert done.returncode == 1 and done.stdout == b""
    line = done.stderr.decode().splitlines()[-1]
    assert line.startswith(said.format(file=profiles)), line
    assert "KeyError" not in done.stderr.decode() and "TypeError" not in done.stderr.decode()
    assert profiles.read_text() == text.format(path=pair.warehouse)
    assert sorted(os.listdir(pair.profiles)) == ["profiles.yml"]


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of its own, for a disk that is full; skipped where mounting is not allowed."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", str(disk)], capture_output=True
    )
    if mounted.returncode != 0:
        pytest.skip("no tmpfs can be mounted here: " + mounted.stderr.decode().strip())
    yield disk
    subprocess.run(["umount", "-l", str(disk)], check=True)


def fill(disk, free):
    """Fill `disk` up to `free` bytes (whole pages)."""
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        block = b"\0" * 65536
        while True:
            try:
                os.write(fd, block)
            except OSError as error:
                assert error.errno == errno.ENOSPC
                break
        for size in (4096, 1):
            while True:
                try:
                    os.write(fd, b"\0" * size)
                except OSError:
                    break
        os.ftruncate(fd, os.fstat(fd).st_size - free)
    finally:
        os.close(fd)


def test_a_full_disk_leaves_the_profile_as_it_was_and_reports_dbts_failure(make_pair, small_disk):
    """The profiles folder and the target on a filesystem with room for the patched profile
    alone: dbt fails writing its files, and putting the user's profile back needs no room."""
    pair = make_pair(STG_CHANGED)
    profiles = small_disk / "profiles"
    profiles.mkdir()
    original = (pair.profiles / "profiles.yml").read_bytes()
    (profiles / "profiles.yml").write_bytes(original)
    target = small_disk / "target"
    fill(small_disk, 4096)
    args = [
        "slim-ci",
        "--project-dir",
        str(pair.pr),
        "--target-dir",
        str(target),
        "--artifacts-dir-main",
        str(pair.base / "target"),
        "--dialect",
        "duckdb",
        "--version",
        "1.8",
        "--pr-id",
        "pr_11",
    ]
    done = run_cli(*args, env={"DBT_PROFILES_DIR": str(profiles)})

    assert (profiles / "profiles.yml").read_bytes() == original
    assert sorted(os.listdir(profiles)) == ["profiles.yml"]
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "No space left on device" in result["stdout"] + result["stderr"], result


def test_a_build_that_raises_leaves_the_profile_as_it_was(make_pair):
    """dbt before 1.5 runs as a `dbt` program: with none on the search path, nor beside the
    interpreter, the build raises."""
    pair = make_pair(STG_CHANGED)
    before = profile_target(pair)
    env = {**cli_env(pair.env), "PATH": "/nonexistent"}
    program = (
        "import sys\n"
        "sys.executable = '/nonexistent/python'\n"
        "sys.argv[0] = 'kestrovan'\n"
        "from kestrovan.__main__ import run\n"
        "run()\n"
    )
    done = run_program(
        [sys.executable, "-c", program, *slim_ci_args(pair, "pr_8", version="1.4")], env=env
    )
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"FileNotFoundError" in done.stderr
    assert profile_target(pair) == before


@pytest.mark.parametrize("pr_id", ['pr"x', "pr;x"])
def test_a_schema_name_that_breaks_quoting_is_refused(make_pair, pr_id):
    pair = make_pair(STG_CHANGED)
    before = (pair.profiles / "profiles.yml").read_bytes()
    done = slim_ci(pair, pr_id)
    assert done.returncode == 1 and done.stdout == b""
    assert b"cannot be used in a schema name" in done.stderr
    assert (pair.profiles / "profiles.yml").read_bytes() == before
    assert tables(pair.warehouse) == BASE_TABLES


# A run gives dbt a patched copy of the profile in a private folder of its own (under the
# temporary folder, TMPDIR here); the user's profiles.yml is never written.


def private_folders(root):
    return sorted(
        path.name for path in root.iterdir() if path.name.startswith("kestrovan-profile-")
    )


def start_slim_ci(pair, pr_id, env, **kwargs):
    return start_cli(*slim_ci_args(pair, pr_id, **kwargs), env=env)


def test_a_run_killed_in_its_build_leaves_the_profile_and_the_next_run_its_folder(
    make_pair, tmp_path
):
    pair = make_pair(STG_CHANGED)
    original = (pair.profiles / "profiles.yml").read_bytes()
    private_root = tmp_path / "tmp"
    private_root.mkdir()
    env = {**pair.env, "TMPDIR": str(private_root)}

    killed = start_slim_ci(pair, "pr_12", env)
    # The build's window: dbt is given the private copy from the moment it is written.
    wait_for(
        lambda: list(private_root.glob("kestrovan-profile-*/profiles.yml")),
        killed,
        "the build's private profile",
        pause=0.01,
    )
    killed.send_signal(signal.SIGKILL)
    finish(killed)
    # A process killed with -9 removes nothing: its copy of the profile (credentials) stays.
    [left] = private_folders(private_root)
    assert left.startswith(f"kestrovan-profile-{killed.pid}-")
    assert b"pr_12" in (private_root / left / "profiles.yml").read_bytes()
    assert (pair.profiles / "profiles.yml").read_bytes() == original

    done = run_cli(*slim_ci_args(pair, "pr_12"), env=env)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout)["success"] is True
    assert (pair.profiles / "profiles.yml").read_bytes() == original
    assert sorted(os.listdir(pair.profiles)) == ["profiles.yml"]
    assert private_folders(private_root) == []
    assert tables(pair.warehouse) == sorted(
        BASE_TABLES + [("pr_12", "expensive_items"), ("pr_12", "stg_items")]
    )


@pytest.fixture
@starts_dbt
def pg_pair(postgres, tmp_path, clean_env):
    with pg_database(postgres) as facts:
        built = build_base(tmp_path, "pg_tiny", PG_PROFILE, pg_env_of(facts))
        pr = pull_request(
            built.base,
            tmp_path,
            {"models/big_numbers.sql": "select n from {{ ref('numbers') }} where n > 2\n"},
        )
        yield SimpleNamespace(
            base=built.base, pr=pr, profiles=built.profiles, env=built.env, facts=facts
        )


def pg_relations(facts, schema):
    return sorted(
        row[0]
        for row in pg_query(
            facts,
            "select table_name from information_schema.tables where table_schema = %s",
            (schema,),
        )
    )


@pytest.mark.parametrize("pr_id", ["PR-9.x"])
def test_postgres_builds_into_the_exact_schema(pg_pair, pr_id):
    before = (pg_pair.profiles / "profiles.yml").read_text()
    done = run_cli(*slim_ci_args(pg_pair, pr_id, dialect="postgres"), env=pg_pair.env)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert result["success"] is True, result
    assert pg_relations(pg_pair.facts, pr_id) == ["big_numbers"]
    assert pg_relations(pg_pair.facts, "analytics") == ["big_numbers", "numbers"]
    assert pg_query(pg_pair.facts, f'select n from "{pr_id}".big_numbers') == [(3,)]
    assert YAML().load((pg_pair.profiles / "profiles.yml").read_text()) == YAML().load(before)
    assert (
        "# Connection facts come from the environment"
        in (pg_pair.profiles / "profiles.yml").read_text()
    )


def fitted_to_postgres(name):
    """The schema name PostgreSQL keeps whole: within 63 bytes, an over-long name's head and a
    digest of the whole name."""
    data = name.encode()
    if len(data) <= 63:
        return name
    return data[:50].decode(errors="ignore") + "_" + hashlib.sha256(data).hexdigest()[:12]


def test_postgres_long_pr_ids_get_schemas_of_their_own(pg_pair, monkeypatch):
    """PostgreSQL keeps the first 63 bytes of a name: ids that share those (the third cut inside
    a two-byte character) still build into three schemas, and dropping one drops only its own."""
    head = "pull_request_of_acme_corporation_data_platform_analytics_models_"
    ids = [head + "0001", head + "0002", "a" + "\u00fc" * 34]
    for pr_id in ids:
        done = run_cli(*slim_ci_args(pg_pair, pr_id, dialect="postgres"), env=pg_pair.env)
        assert done.returncode == 0, done.stderr.decode()[-3000:]
        assert one_json_line(done.stdout)["success"] is True
    names = [fitted_to_postgres(pr_id) for pr_id in ids]
    assert len(set(names)) == 3 and all(len(name.encode()) <= 63 for name in names)
    assert names[2] == "a" + "\u00fc" * 24 + "_" + hashlib.sha256(ids[2].encode()).hexdigest()[:12]
    for name in names:
        assert pg_relations(pg_pair.facts, name) == ["big_numbers"]

    for key, value in pg_pair.env.items():
        monkeypatch.setenv(key, value)
    after = DBTProject(dbt_root_path=str(pg_pair.pr), dialect="postgres", version="1.8")
    assert delete_schema(after, ids[0])[2] is True
    schemata = {
        row[0]
        for row in pg_query(pg_pair.facts, "select schema_name from information_schema.schemata")
    }
    assert names[0] not in schemata and {names[1], names[2], "analytics"} <= schemata
    assert pg_relations(pg_pair.facts, names[1]) == ["big_numbers"]


def pg_schemata(facts):
    return {
        row[0]
        for row in pg_query(
            facts,
            "select schema_name from information_schema.schemata"
            " where schema_name not like 'pg_%' and schema_name <> 'information_schema'",
        )
    }


LEADS = {
    "models/leads.sql": "{{ config(schema='marketing') }}\nselect n from {{ ref('numbers') }}\n",
    "models/big_numbers.sql": "select n from {{ ref('numbers') }} where n > 2\n",
}


@pytest.mark.dbt
def test_postgres_schemas_derived_from_the_ci_schema_fit_and_each_drop_takes_its_own(
    postgres, tmp_path, clean_env, monkeypatch
):
    """A model under `+schema: marketing` builds into "<CI schema>_marketing": with a short CI
    schema and with one of the full 63 bytes, every schema of the build fits and stays distinct,
    and the drop of a pull request's schemas takes all of its own and nothing of another's, though
    the name of pull request 1 begins that of pull request 19."""
    ids = [
        "kestrovan_ci_acme_shop_1",
        "kestrovan_ci_acme_shop_19",
        "kestrovan_ci_acme_corporation_data_platform_analytics_models_17",
    ]
    assert len(ids[2].encode()) == 63
    long_fitted = ids[2][:40] + "_" + hashlib.sha256(ids[2].encode()).hexdigest()[:12]
    built_into = {ids[0]: ids[0], ids[1]: ids[1], ids[2]: long_fitted}
    with pg_database(postgres) as facts:
        built = build_base(tmp_path, "pg_tiny", PG_PROFILE, pg_env_of(facts))
        projects = {}
        for number, pr_id in enumerate(ids):
            folder = tmp_path / f"pr_{number}"
            folder.mkdir()
            pair = SimpleNamespace(base=built.base, pr=pull_request(built.base, folder, LEADS))
            done = run_cli(*slim_ci_args(pair, pr_id, dialect="postgres"), env=built.env)
            assert done.returncode == 0, done.stderr.decode()[-3000:]
            assert one_json_line(done.stdout)["success"] is True, done.stdout.decode()[-3000:]
            projects[pr_id] = pair.pr

        expected = set()
        for name in built_into.values():
            assert pg_relations(facts, name) == ["big_numbers"]
            assert pg_relations(facts, name + "_marketing") == ["leads"]
            expected |= {name, name + "_marketing"}
        assert len((long_fitted + "_marketing").encode()) == 63
        assert pg_schemata(facts) == {"public", "analytics"} | expected

        for key, value in built.env.items():
            monkeypatch.setenv(key, value)
        for gone in (ids[0], ids[2]):
            after = DBTProject(
                dbt_root_path=str(projects[gone]),
                dialect="postgres",
                version="1.8",
                target_path=str(projects[gone] / "target"),
            )
            out, err, success = delete_ci_schemas(after, gone)
            assert (err, success) == ("", True), out
            expected -= {built_into[gone], built_into[gone] + "_marketing"}
            assert pg_schemata(facts) == {"public", "analytics"} | expected
        assert expected == {ids[1], ids[1] + "_marketing"}
        assert pg_relations(facts, ids[1] + "_marketing") == ["leads"]


# The models of the concurrent runs wait at a gate (an advisory lock the test holds) until the test
# has seen both of them waiting there.
GATE = 73_310


def gate_waiters(facts):
    return pg_query(
        facts,
        "select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
        "and wait_event = 'advisory' and datname = current_database()",
    )[0][0]


def build_interval(project):
    """When the run's dbt build of big_numbers began and ended, from its run_results.json."""
    results = json.loads((project / "target" / "run_results.json").read_text())["results"]
    [timing] = [
        t
        for r in results
        if r["unique_id"] == "model.pg_tiny.big_numbers"
        for t in r["timing"]
        if t["name"] == "execute"
    ]
    return tuple(
        datetime.fromisoformat(timing[key].replace("Z", "+00:00"))
        for key in ("started_at", "completed_at")
    )


@pytest.mark.dbt
def test_postgres_concurrent_runs_on_one_profile_each_build_into_their_own_schema(
    postgres, tmp_path, clean_env
):
    """Two pull requests on one runner, one DBT_PROFILES_DIR, the second started while the first
    one's build is under way, the builds overlapping (each model waits at a gate that opens once
    both are there): each builds into its own schema only, both succeed, and the profile is the
    user's file throughout."""
    import psycopg2

    gated = (
        "{{ config(materialized='table') }}\n"
        "select n from {{ ref('numbers') }}\n"
        f"cross join (select pg_advisory_xact_lock_shared({GATE})) as gate where n > %d\n"
    )
    with pg_database(postgres) as facts:
        built = build_base(tmp_path, "pg_tiny", PG_PROFILE, pg_env_of(facts))
        profiles = built.profiles / "profiles.yml"
        original = profiles.read_bytes()
        private_root = tmp_path / "tmp"
        private_root.mkdir()
        env = {**built.env, "TMPDIR": str(private_root)}
        pairs = {}
        for pr_id, bound in (("pr_first", 2), ("pr_second", 1)):
            folder = tmp_path / pr_id
            folder.mkdir()
            pairs[pr_id] = SimpleNamespace(
                base=built.base,
                pr=pull_request(built.base, folder, {"models/big_numbers.sql": gated % bound}),
            )

        gate = psycopg2.connect(**facts)
        try:
            gate.autocommit = True
            with gate.cursor() as cursor:
                cursor.execute("select pg_advisory_lock(%s)", (GATE,))
            first = start_slim_ci(pairs["pr_first"], "pr_first", env, dialect="postgres")
            wait_for(lambda: gate_waiters(facts) == 1, first, "the first build at the gate")
            second = start_slim_ci(pairs["pr_second"], "pr_second", env, dialect="postgres")
            wait_for(lambda: gate_waiters(facts) == 2, second, "the second build at the gate")
        finally:
            gate.close()
        outcomes = {
            pr_id: finish(process)
            for pr_id, process in (("pr_first", first), ("pr_second", second))
        }

        for pr_id, (out, err) in outcomes.items():
            assert one_json_line(out)["success"] is True, (pr_id, err.decode()[-3000:])
        # The builds did run at the same time, as each run recorded them.
        (first_began, first_ended), (second_began, second_ended) = (
            build_interval(pairs[pr_id].pr) for pr_id in ("pr_first", "pr_second")
        )
        assert first_began < second_ended and second_began < first_ended, (
            first_began,
            first_ended,
            second_began,
            second_ended,
        )
        assert pg_query(facts, 'select n from "pr_first".big_numbers order by n') == [(3,)]
        assert pg_query(facts, 'select n from "pr_second".big_numbers order by n') == [(2,), (3,)]
        assert pg_schemata(facts) == {"public", "analytics", "pr_first", "pr_second"}
        for schema in ("pr_first", "pr_second"):
            assert pg_relations(facts, schema) == ["big_numbers"]
        assert pg_relations(facts, "analytics") == ["big_numbers", "numbers"]
        assert profiles.read_bytes() == original
        assert private_folders(private_root) == []
