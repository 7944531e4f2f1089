"""JSON artifact files, path normalisation and the working-directory scope."""

import os
import pwd
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kestrovan.cli.utils.files_and_directories import (
    adjust_path,
    cd,
    escape_path_for_os,
    load_orjson,
    save_orjson,
)

ORDERED = '{"b":1,"a":[true,null]}'


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


# load_orjson / save_orjson -----------------------------------------------------------------


def test_load_keeps_member_order_and_save_writes_compact_json(workdir):
    Path("in.json").write_text(ORDERED)
    loaded = load_orjson("in.json")
    assert loaded == {"b": 1, "a": [True, None]}
    assert list(loaded) == ["b", "a"]

    save_orjson("out.json", loaded)
    written = Path("out.json").read_text()
    assert written == ORDERED
    assert len(written) == 23


@pytest.mark.parametrize(
    "text, value",
    [
        ('[1, 2.5, "x", false]', [1, 2.5, "x", False]),
        ('"caf\u00e9"', "caf\u00e9"),
        ("17", 17),
        ("-0.5", -0.5),
        ("true", True),
        ("null", None),
        (' {"nested": {"k": []}}\n', {"nested": {"k": []}}),
    ],
)
def test_load_parses_every_json_value(workdir, text, value):
    Path("v.json").write_text(text, encoding="utf-8")
    assert load_orjson("v.json") == value


@pytest.mark.parametrize(
    "name, on_disk",
    [
        ("p.json", b"p.json"),
        (Path("p.json"), b"p.json"),
        (b"p.json", b"p.json"),
        (os.fsdecode(b"caf\xe9.json"), b"caf\xe9.json"),  # a name that is no valid UTF-8
    ],
    ids=["str", "path", "bytes", "undecodable"],
)
def test_path_may_be_text_a_path_object_or_bytes(workdir, name, on_disk):
    save_orjson(name, {"k": "v"})
    assert os.listdir(b".") == [on_disk]
    assert load_orjson(name) == {"k": "v"}


def test_characters_outside_ascii_are_written_as_utf8(workdir):
    save_orjson("u.json", {"name": "Zoë 🐍"})
    assert Path("u.json").read_bytes() == '{"name":"Zoë 🐍"}'.encode()
    assert load_orjson("u.json") == {"name": "Zoë 🐍"}


@pytest.mark.parametrize("text", ['{"a": 1,}', "{'a': 1}", "NaN", "", "[1] [2]"], ids=repr)
def test_load_refuses_text_that_is_not_strict_json(workdir, text):
    Path("bad.json").write_text(text)
    with pytest.raises(ValueError):
        load_orjson("bad.json")


def test_load_refuses_bytes_that_are_not_utf8(workdir):
    Path("bad.json").write_bytes(b'{"a": "\xff"}')
    with pytest.raises(ValueError):
        load_orjson("bad.json")


@pytest.mark.parametrize(
    "make, error",
    [(lambda: None, FileNotFoundError), (lambda: os.mkdir("x.json"), IsADirectoryError)],
    ids=["missing", "directory"],
)
def test_load_of_something_that_is_no_readable_file_fails(workdir, make, error):
    make()
    with pytest.raises(error):
        load_orjson("x.json")


def test_load_reads_the_file_again_every_time(workdir):
    Path("m.json").write_text("[1]")
    assert load_orjson("m.json") == [1]
    Path("m.json").write_text("[2]")
    assert load_orjson("m.json") == [2]


@pytest.mark.parametrize(
    "contents", [{1: "a"}, {"k": object()}, {"k": {1, 2}}], ids=["int-key", "object", "set"]
)
def test_value_that_cannot_be_serialised_leaves_the_file_untouched(workdir, contents):
    Path("catalog.json").write_text(ORDERED)
    with pytest.raises(TypeError):
        save_orjson("catalog.json", contents)
    assert Path("catalog.json").read_text() == ORDERED
    assert os.listdir(".") == ["catalog.json"]
    with pytest.raises(TypeError):
        save_orjson("new.json", contents)
    assert not Path("new.json").exists()


@pytest.mark.parametrize(
    "target, error",
    [("missing/dir/out.json", FileNotFoundError), ("adir", IsADirectoryError)],
    ids=["missing-folder", "directory"],
)
def test_save_into_a_place_that_cannot_hold_the_file_fails(workdir, target, error):
    os.mkdir("adir")
    with pytest.raises(error):
        save_orjson(target, [1])
    assert os.listdir(".") == ["adir"]
    assert os.listdir("adir") == []


def test_save_replaces_the_file_atomically_keeping_its_mode(workdir):
    target = workdir / "catalog.json"
    target.write_text('{"old": true}')
    os.chmod(target, 0o640)
    before = os.stat(target).st_ino
    with open(target) as reader:
        save_orjson(str(target), {"nodes": {}})
        # The old file was replaced, not rewritten: an open reader still sees the old content.
        assert reader.read() == '{"old": true}'
    assert target.read_text() == '{"nodes":{}}'
    assert os.stat(target).st_ino != before
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert os.listdir(workdir) == ["catalog.json"]


def test_new_file_gets_the_mode_the_umask_allows(workdir):
    old = os.umask(0o027)
    try:
        save_orjson("fresh.json", [])
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat("fresh.json").st_mode) == 0o640


def test_save_through_a_link_replaces_the_file_it_points_to(workdir):
    os.mkdir("real")
    Path("real/catalog.json").write_text("{}")
    os.chmod("real/catalog.json", 0o600)
    os.symlink("real/catalog.json", "catalog.json")
    save_orjson("catalog.json", {"a": 1})
    assert os.path.islink("catalog.json")
    assert Path("real/catalog.json").read_text() == '{"a":1}'
    assert stat.S_IMODE(os.stat("real/catalog.json").st_mode) == 0o600
    assert sorted(os.listdir("real")) == ["catalog.json"]


def test_failed_write_leaves_the_original_intact(tmp_path):
    # A file-size limit makes the write itself fail after the temporary file exists.
    script = textwrap.dedent(
        """
        import resource, signal, sys
        from kestrovan.cli.utils.files_and_directories import save_orjson
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        try:
            save_orjson(sys.argv[1], {"payload": "x" * 1000})
        except OSError as e:
            print(type(e).__name__)
        """
    )
    target = tmp_path / "catalog.json"
    target.write_text(ORDERED)
    result = subprocess.run(
        [sys.executable, "-c", script, str(target)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "OSError"
    assert target.read_text() == ORDERED
    assert os.listdir(tmp_path) == ["catalog.json"]


# adjust_path / escape_path_for_os ----------------------------------------------------------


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


# cd ----------------------------------------------------------------------------------------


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
