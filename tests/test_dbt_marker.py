"""The check of the `dbt` marker: a test that starts dbt without it fails, naming how; a marked
test, or one using a fixture declared with starts_dbt, passes and leaves the fast tier."""

import sys
from pathlib import Path

import pytest

pytest_plugins = ["pytester"]

REPO = Path(__file__).resolve().parents[1]

# A `dbt` program that does nothing: the check knows dbt by the program's name alone.
INNER = """
import subprocess

import pytest

from tests.dbt_runs import starts_dbt

DBT = {dbt!r}


@pytest.fixture
@starts_dbt
def built():
    subprocess.run([DBT], check=True)


@pytest.fixture
def built_again(built):
    return built


def test_unmarked():
    subprocess.run([DBT], check=True)


@pytest.mark.dbt
def test_marked():
    subprocess.run([DBT], check=True)


def test_through_a_fixture(built_again):
    pass


def test_without_dbt():
    subprocess.run(["true"], check=True)
"""


@pytest.fixture
def inner(pytester):
    dbt = pytester.path / "bin" / "dbt"
    dbt.parent.mkdir()
    dbt.write_text(f"#!{sys.executable}\n")
    dbt.chmod(0o755)
    pytester.makeini(
        f"[pytest]\npythonpath = {REPO}\n"
        "addopts = -p tests.dbt_runs --strict-markers\nmarkers = dbt: starts dbt\n"
    )
    pytester.makepyfile(test_inner=INNER.format(dbt=str(dbt)))
    return pytester


@pytest.mark.parametrize(
    "args, outcomes",
    [
        ((), {"passed": 3, "failed": 1}),
        (("-m", "not dbt"), {"passed": 1, "failed": 1, "deselected": 2}),
    ],
)
def test_a_test_that_starts_dbt_unmarked_fails(inner, args, outcomes):
    result = inner.runpytest_subprocess("-v", *args)
    result.assert_outcomes(**outcomes)
    result.stdout.fnmatch_lines(
        [
            "*test_inner.py::test_unmarked FAILED*",
            "*test_unmarked started dbt (the dbt program ran) in its call but is not marked*",
        ]
    )
    assert "test_without_dbt PASSED" in result.stdout.str()
