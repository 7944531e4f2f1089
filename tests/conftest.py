"""Fixtures shared by every test."""

import pytest

# Fixtures and hooks that tests anywhere use, by module: a throwaway PostgreSQL server (postgres,
# postgres_db), first because other plugins build on it; the `dbt` marker and its check; small
# project folders in a clean dbt environment (clean_env, make_root, tiny_project, small_disk,
# few_inodes_disk, write_json, quick_turns, stand_in_dbt); the example project seeded to hold bad
# files (seeded_shop, seeded_copy); the seeds of the samples drawn anew on every run (odd entries,
# the GitHub soak's stories), shown in the header; the stand-in cloud service (cloud_service); the
# stand-in GitHub (gh); the warehouse projects (built_shop, shop, built_shop_14, shop14, pg_built,
# pg_project); the text corpus of the preview check, built once per warehouse (text_check_duckdb,
# text_check_postgres, …); and the lineage fixture projects built once (kinds_root, set_ops_root,
# nested_root, … and their answers).
pytest_plugins = [
    "tests.postgres_server",
    "tests.dbt_runs",
    "tests.project_folders",
    "tests.bad_files",
    "tests.drawn_seeds",
    "tests.cloud_stand_in",
    "tests.cli.ci.github_stub",
    "tests.cli.preview.warehouse_projects",
    "tests.cli.preview.text_check",
    "tests.cli.lineage.built_projects",
]


# Before the test's fixtures are torn down, so that no program it gave up on still works on them.
@pytest.hookimpl(tryfirst=True)
def pytest_runtest_teardown(item):
    from tests.helpers import end_programs_left_running

    end_programs_left_running()


@pytest.fixture(autouse=True)
def _no_dbt_tracking(monkeypatch):
    monkeypatch.setenv("DBT_SEND_ANONYMOUS_USAGE_STATS", "false")
    monkeypatch.setenv("DO_NOT_TRACK", "1")
