"""The working-directory scope `cd`, run as a context manager."""

import os
from pathlib import Path

import pytest

from kestrovan.cli.utils.files_and_directories import cd


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_cd_runs_the_body_in_the_directory_and_goes_back(workdir):
    (workdir / "project").mkdir()
    with cd(str(workdir / "project")) as value:
        assert value is None
        assert os.getcwd() == str(workdir / "project")
    assert os.getcwd() == str(workdir)


def test_cd_takes_a_relative_directory_and_no_home_expansion(workdir, monkeypatch):
    monkeypatch.setenv("HOME", "/")
    os.makedirs("~/sub")
    with cd("~"):
        assert os.getcwd() == str(workdir / "~")
        with cd(Path("sub")):
            assert os.getcwd() == str(workdir / "~" / "sub")
        assert os.getcwd() == str(workdir / "~")
    assert os.getcwd() == str(workdir)


def test_cd_goes_back_when_the_body_raises(workdir):
    (workdir / "project").mkdir()
    with pytest.raises(KeyError, match="body"):
        with cd("project"):
            raise KeyError("body")
    assert os.getcwd() == str(workdir)


@pytest.mark.parametrize(
    "newdir, error",
    [("does-not-exist", FileNotFoundError), ("a-file", NotADirectoryError)],
)
def test_cd_into_something_that_cannot_be_entered_fails_before_the_body(workdir, newdir, error):
    Path("a-file").write_text("")
    ran = []
    with pytest.raises(error):
        with cd(newdir):
            ran.append(True)
    assert ran == []
    assert os.getcwd() == str(workdir)


def test_cd_reports_a_remembered_directory_that_was_removed(tmp_path, monkeypatch):
    start = tmp_path / "start"
    start.mkdir()
    monkeypatch.chdir(start)
    with pytest.raises(FileNotFoundError) as info:
        with cd(str(tmp_path)):
            start.rmdir()
            raise KeyError("body")
    # The failure to go back is what the caller receives; the body's error is its context.
    assert isinstance(info.value.__context__, KeyError)
    assert os.getcwd() == str(tmp_path)
