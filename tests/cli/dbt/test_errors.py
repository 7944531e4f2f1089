"""Detection of dbt failures in dbt's standard output by marker phrases."""

import pytest

from kestrovan.cli.dbt.errors import DBTError

MARKERS = ["Runtime Error", "Compilation Error", "Dependency Error", "Database Error"]


def test_marker_constants():
    assert [
        DBTError.RUNTIME,
        DBTError.COMPILATION,
        DBTError.DEPENDENCY,
        DBTError.DATABASE,
    ] == MARKERS


@pytest.mark.parametrize("marker", MARKERS)
def test_each_marker_is_found_anywhere(marker):
    text = (
        f"12:00:01  Completed with 1 error\n"
        f"12:00:01  {marker} in model orders (models/orders.sql)\n  boom\n"
    )
    assert DBTError.has_dbt_error(text) is True
    assert DBTError.extract_dbt_error(text=text) == "in model orders (models/orders.sql)\n  boom"


@pytest.mark.parametrize(
    "text",
    [
        None,
        "",
        "all good",
        "runtime error",
        "RUNTIME ERROR",
        "Runtime  Error",
        "Runtime\nError",
        "DatabaseError",
    ],
    ids=repr,
)
def test_text_without_a_marker(text):
    assert DBTError.has_dbt_error(text) is False
    assert DBTError.extract_dbt_error(text) is None


@pytest.mark.parametrize("ending", ["\n", "", "  \t\r\n \u00a0"], ids=repr)
def test_marker_followed_only_by_blanks_gives_the_empty_text(ending):
    text = "Done.\nCompilation Error" + ending
    assert DBTError.has_dbt_error(text) is True
    assert DBTError.extract_dbt_error(text) == ""


def test_first_marker_in_table_order_wins_not_first_in_text():
    text = "Database Error: relation missing\nRuntime Error: could not run\n"
    assert DBTError.extract_dbt_error(text) == ": could not run"


def test_first_occurrence_of_the_marker_is_used():
    text = "Runtime Error one\nRuntime Error two"
    assert DBTError.extract_dbt_error(text) == "one\nRuntime Error two"


@pytest.mark.parametrize(
    "success, stdout, stderr",
    [
        (True, "Database Error: ignored", ""),
        (False, "Database Error: kept", "the error text"),
        (False, "nothing marked here", ""),
        (False, "", ""),
    ],
    ids=["success", "stderr-set", "no-marker", "all-empty"],
)
def test_adj_dbt_output_keeps_the_values(success, stdout, stderr):
    result = DBTError.adj_dbt_output(success=success, stdout=stdout, stderr=stderr)
    assert result == {"success": success, "stdout": stdout, "stderr": stderr}
    assert list(result) == ["success", "stdout", "stderr"]


@pytest.mark.parametrize(
    "stdout, extracted",
    [
        ("Running...\nDatabase Error", ""),
        ("Running...\nDependency Error  package missing \n", "package missing"),
    ],
)
def test_adj_dbt_output_moves_the_extracted_error_into_stderr(stdout, extracted):
    result = DBTError.adj_dbt_output(success=False, stdout=stdout, stderr="")
    assert result == {"success": False, "stdout": "", "stderr": extracted}
    assert list(result) == ["success", "stdout", "stderr"]
