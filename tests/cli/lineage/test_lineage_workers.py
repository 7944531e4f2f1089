"""Column lineage in worker processes: an error that a model's analysis raises reaches the caller
whole, the same type, message and attributes as when the models run in the calling process."""

import errno
import os

import pytest

import kestrovan.cli.lineage.lineage as lineage
from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import fixture_project

MISSING = "/nowhere/compiled/model.sql"


def unreadable_model(shared, k, sql):
    """The per-model analysis failing on a file; the worker gets it by name."""
    raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), MISSING)


@pytest.mark.parametrize("workers", ["1", "2"], ids=["here", "two-workers"])
def test_an_error_of_the_analysis_arrives_whole(tmp_path, clean_env, monkeypatch, workers):
    project = fixture_project(tmp_path, "postgres")
    monkeypatch.setenv("KESTROVAN_LINEAGE_WORKERS", workers)
    monkeypatch.setattr(lineage, "_analyse_model", unreadable_model)

    with pytest.raises(FileNotFoundError) as raised:
        get_lineage(project, None)

    # Its file too, which an error rebuilt from its type and arguments alone would lose.
    assert str(raised.value) == f"[Errno 2] No such file or directory: '{MISSING}'"
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, MISSING)
