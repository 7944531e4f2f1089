"""Paths as the program joins, normalises and shows them."""

import os
import pwd

import pytest

from kestrovan.cli.utils.files_and_directories import adjust_path, escape_path_for_os


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize(
    "path, expected",
    [
        ("a/../b/./c//", "{cwd}/b/c"),
        ("", "{cwd}"),
        (".", "{cwd}"),
        ("models/orders.sql", "{cwd}/models/orders.sql"),
        ("../up", "{parent}/up"),
        ("/usr/lib/python3", "/usr/lib/python3"),
        ("/usr//lib/./x/../", "/usr/lib"),
        ("/../..", "/"),
        ("//srv//share/", "//srv/share"),
        ("///srv", "/srv"),
        ("~", "/home/analyst"),
        ("~/x", "/home/analyst/x"),
        ("~/./x/../y", "/home/analyst/y"),
        ("a/~", "{cwd}/a/~"),
        ("~no_such_account_kv/x", "{cwd}/~no_such_account_kv/x"),
    ],
)
def test_adjust_path(workdir, monkeypatch, path, expected):
    monkeypatch.setenv("HOME", "/home/analyst/")
    cwd = str(workdir)
    assert adjust_path(path) == expected.format(cwd=cwd, parent=os.path.dirname(cwd))


def test_adjust_path_expands_accounts_and_falls_back_on_the_account_database(monkeypatch):
    me = pwd.getpwuid(os.getuid())
    root = pwd.getpwnam("root").pw_dir.rstrip("/") or "/"
    assert adjust_path("~root") == root
    assert adjust_path(f"~{me.pw_name}/p") == os.path.join(me.pw_dir.rstrip("/"), "p")
    monkeypatch.delenv("HOME")
    assert adjust_path("~") == (me.pw_dir.rstrip("/") or "/")


def test_adjust_path_does_not_resolve_links(workdir):
    os.makedirs("deep/inner")
    os.symlink("deep/inner", "link")
    assert adjust_path("link/..") == str(workdir)
    assert adjust_path("link/x") == str(workdir / "link" / "x")


def test_adjust_path_without_a_working_directory(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    assert adjust_path("/abs/./path") == "/abs/path"
    with pytest.raises(FileNotFoundError):
        adjust_path("relative")


@pytest.mark.parametrize(
    "path", ["/tmp/my project/result.json", '/tmp/it\'s "here"/r.json', "C:\\dir\\r.json", ""]
)
def test_escape_path_for_os_returns_the_path_itself(path):
    assert escape_path_for_os(path) == path
