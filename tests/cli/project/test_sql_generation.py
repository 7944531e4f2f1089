"""Run-SQL generation: one dbt run per node in a child process, watched for the node's run SQL."""

import json
import multiprocessing
import os
import time
from pathlib import Path

import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import pg_env_of, pg_project_files
from tests.dbt_runs import starts_dbt
from tests.helpers import child_processes
from tests.postgres_server import pg_database

pytestmark = pytest.mark.dbt


def run_sql_file(project, node_id):
    return Path(project.get_compiled_sql_path(node_id, get_run_sql=True))


@pytest.fixture
def tiny(tiny_project):
    return DBTProject(str(tiny_project), DBTDialect.DUCKDB, "1.8")


def test_every_node_of_the_manifest_is_run_and_judged_by_its_own_file(tiny):
    stale = Path(tiny.run_sql_path) / "tiny" / "models" / "stg_items.sql"
    stale.parent.mkdir(parents=True)
    stale.write_text("stale")
    out, err, success = tiny.generate_run_sql_files()
    outcomes = json.loads(out)
    # The seed has no run SQL: its child ends without the file, which makes the whole run fail.
    assert outcomes == {node: node.startswith("model.") for node in tiny.manifest["nodes"]}
    assert list(outcomes) == list(tiny.manifest["nodes"])
    assert out == json.dumps(outcomes) and err == "" and success is False
    text = run_sql_file(tiny, "model.tiny.stg_items").read_text()
    assert text != "stale" and "create" in text.lower()


def test_one_node_with_depths_is_run_alone(tiny):
    out, err, success = tiny.generate_run_sql_files(
        ["model.tiny.expensive_items"], predecessor_depth=2, successor_depth=2, update_manifest=True
    )
    assert (json.loads(out), err, success) == ({"model.tiny.expensive_items": True}, "", True)
    assert not run_sql_file(tiny, "model.tiny.stg_items").exists()


def test_unknown_node_fails_the_call(tiny):
    with pytest.raises(Exception, match="^Node not found: model.tiny.missing$"):
        tiny.generate_run_sql_files(["model.tiny.missing"])


def test_run_sql_lookup_generates_the_files_when_missing(tiny):
    errors = []
    sql = tiny.get_compiled_sql("model.tiny.stg_items", errors=errors, get_run_sql=True)
    assert errors == [] and "create" in sql.lower()
    errors = []
    assert tiny.get_compiled_sql("seed.tiny.raw_items", errors=errors, get_run_sql=True) is None
    assert [e.msg for e in errors] == ["Run SQL not found for raw_items"]


def children_left():
    """The children of this process that are not the pool library's resource tracker: running,
    or ended and not yet reaped."""
    left = []
    for pid in child_processes(os.getpid()):
        try:
            command = Path(f"/proc/{pid}/cmdline").read_bytes()
        except FileNotFoundError:
            continue
        if b"resource_tracker" not in command:
            left.append(pid)
    return set(left)


def test_the_child_that_wrote_the_file_is_ended_and_reaped(tiny_project, tmp_path):
    # After the model's run SQL is written, its post-hook reads a pipe that nobody writes to: the
    # child never ends by itself.
    never_written = tmp_path / "never_written"
    os.mkfifo(never_written)
    (tiny_project / "models" / "held.sql").write_text(
        f"{{{{ config(post_hook=\"select * from read_csv('{never_written}')\") }}}}\n"
        "select 1 as n\n"
    )
    project = DBTProject(str(tiny_project), DBTDialect.DUCKDB, "1.8")
    before = children_left()
    try:
        out, _, success = project.generate_run_sql_files(["model.tiny.held"])
        assert (json.loads(out), success) == ({"model.tiny.held": True}, True)
        assert children_left() - before == set()
    finally:
        for child in multiprocessing.active_children():
            child.kill()
            child.join()


def test_a_call_stopped_while_it_waits_ends_and_reaps_its_child(tiny, monkeypatch):
    real_sleep = time.sleep

    def interrupted(seconds):
        monkeypatch.setattr(time, "sleep", real_sleep)
        raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", interrupted)
    before = children_left()
    with pytest.raises(KeyboardInterrupt):
        # The first wait is over at once, so the watch reaches its first pause.
        tiny.generate_run_sql_files(["model.tiny.stg_items"], time_limit=0.001)
    assert children_left() - before == set()


def test_a_slow_node_is_judged_failed_at_the_time_limit(postgres, tmp_path, monkeypatch, clean_env):
    with pg_database(postgres) as facts:
        for key, value in pg_env_of(facts).items():
            monkeypatch.setenv(key, value)
        root = pg_project_files(tmp_path)
        (root / "models" / "slow.sql").write_text(
            "{{ config(pre_hook='select pg_sleep(60)') }}\nselect 1 as n\n"
        )
        project = DBTProject(str(root), DBTDialect.POSTGRES, "1.8")
        started = time.monotonic()
        out, err, success = project.generate_run_sql_files(
            ["model.pg_tiny.slow"], time_limit=0.5, time_increment=0.1
        )
        waited = time.monotonic() - started
        left = multiprocessing.active_children()
        try:
            assert (json.loads(out), err, success) == ({"model.pg_tiny.slow": False}, "", False)
            assert waited < 40
            # The child past the limit is left running.
            assert left
        finally:
            for child in left:
                child.terminate()
                child.join()
        out, _, success = project.generate_run_sql_files(["model.pg_tiny.numbers"])
        assert (json.loads(out), success) == ({"model.pg_tiny.numbers": True}, True)


SCHEMA_TESTS = """\
version: 2
models:
  - name: stg_items
    columns:
      - name: id
        tests: [not_null]
"""


@pytest.fixture
@starts_dbt
def tested(tiny_project):
    """The tiny project with a test in schema YAML, built with `dbt build`: under the run and
    compiled directories, models/schema.yml is then a folder of the test's SQL."""
    (tiny_project / "models" / "schema.yml").write_text(SCHEMA_TESTS)
    project = DBTProject(str(tiny_project), DBTDialect.DUCKDB, "1.8")
    out, err, success = project.run_dbt_command(["build"])
    assert success, out + err
    project.mount_manifest(force_read=True)
    [test_id] = [n for n in project.manifest["nodes"] if n.startswith("test.")]
    assert run_sql_file(project, test_id).is_dir()
    return project, test_id


def test_a_schema_yaml_folder_of_test_sql_is_no_run_sql_file(tested):
    from kestrovan.cli.dbt.clone import generate_cloned_run_sql_files, get_run_costs

    project, test_id = tested
    folder = run_sql_file(project, test_id)
    # The folder is not removed, and does not count as the test's run SQL.
    out, err, success = project.generate_run_sql_files([test_id])
    assert (json.loads(out), err, success) == ({test_id: False}, "", False)
    assert folder.is_dir() and any(folder.iterdir())
    out, _, success = generate_cloned_run_sql_files(project, "clone_r", [test_id])
    assert (json.loads(out), success) == ({test_id: False}, False)

    for get_run_sql, kind in ((True, "Run"), (False, "Compiled")):
        errors = []
        assert project.get_compiled_sql(test_id, errors=errors, get_run_sql=get_run_sql) is None
        assert [e.msg for e in errors] == [f"{kind} SQL not found for {test_id.rsplit('.', 1)[1]}"]
    [cost] = get_run_costs(project, [test_id])
    assert set(cost) == {"errors", "bytes_processed", "cost"}
    # The models' run SQL is still found.
    assert "create" in project.get_compiled_sql("model.tiny.stg_items", get_run_sql=True).lower()
