"""JSON and YAML documents: JSON artifact files loaded and saved whole (member order kept, strict
JSON, the write atomic and keeping the file's mode), and a project, profiles or schema file that is
wrong inside named with what is wrong."""

import os
import shutil
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kestrovan.cli.utils.files_and_directories import load_orjson, save_orjson
from tests.bad_files import EDIT, escaped, failed_run, kestrovan
from tests.helpers import project_options


@pytest.fixture
def shop(seeded_copy):
    return seeded_copy


def non_utf8_project(shop):
    path = shop / "dbt_project.yml"
    path.write_bytes(path.read_bytes().replace(b"name: shop", b"name: sh\xffop"))


def cut_project(shop):
    path = shop / "dbt_project.yml"
    path.write_text("name: shop\nprofile: shop\nmodels:\n  shop:\n    staging\n      +x: 1\n")


def folder_profiles(shop):
    (shop / "profiles.yml").unlink()
    (shop / "profiles.yml").mkdir()


BROKEN = {
    # breakage, command, how the error surfaces, the message
    "dbt_project.yml not UTF-8": (
        non_utf8_project,
        "parse",
        escaped,
        "ValueError: '{shop}/dbt_project.yml' is not UTF-8 text at line 1: 'utf-8' codec can't "
        "decode byte 0xff in position 8: invalid start byte",
    ),
    "dbt_project.yml cut short": (
        cut_project,
        "parse",
        escaped,
        "ValueError: '{shop}/dbt_project.yml' is not valid YAML: mapping values are not allowed "
        "here at line 6, column 9",
    ),
    "profiles.yml a list": (
        lambda shop: (shop / "profiles.yml").write_text("- shop\n- dev\n"),
        "parse",
        failed_run,
        "The dbt profiles file {shop}/profiles.yml holds no mapping of profiles",
    ),
    "profile not a mapping": (
        lambda shop: (shop / "profiles.yml").write_text("shop: 7\n"),
        "parse",
        failed_run,
        "The profile 'shop' in {shop}/profiles.yml is not a mapping",
    ),
    "profiles.yml a folder": (
        folder_profiles,
        "parse",
        failed_run,
        "[Errno 21] Is a directory: '{shop}/profiles.yml'",
    ),
    "profiles.yml missing": (
        lambda shop: (shop / "profiles.yml").unlink(),
        "parse",
        escaped,
        "Exception: Could not find profiles.yml file in the project folder {shop} nor in "
        "{home}/.dbt (DBT_PROFILES_DIR is not set)",
    ),
    "project folder missing": (
        lambda shop: shutil.rmtree(shop),
        "parse",
        escaped,
        "Exception: Project path do not exist: {shop}",
    ),
    "schema YAML with models: 7": (
        lambda shop: (shop / "models" / "marts" / "schema.yml").write_text("models: 7\n"),
        "write-yaml",
        escaped,
        'TypeError: {shop}/models/marts/schema.yml: "models" must be a list of models, not the '
        "number 7",
    ),
}


@pytest.mark.parametrize("case", BROKEN)
def test_a_file_wrong_inside_is_named_with_what_is_wrong(shop, tmp_path, case):
    breakage, command, outcome, message = BROKEN[case]
    breakage(shop)
    home = tmp_path / "home"
    home.mkdir()
    if command == "write-yaml":
        args = ["--yaml-file-path", str(shop / "models" / "marts" / "schema.yml"), "--data", EDIT]
    else:
        args = project_options(shop)

    done = kestrovan(command, *args, env={"HOME": str(home)})

    assert outcome(done) == message.format(shop=shop, home=home)


ORDERED = '{"b":1,"a":[true,null]}'


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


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


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_the_mode_of_a_new_file_is_found_without_setting_the_umask(tmp_path):
    """Setting the umask to 0 for a moment, even to read it, gives a file that another thread
    creates in that moment no umask at all (world-writable)."""
    log = tmp_path / "calls"
    code = (
        "import os; os.umask(0o027); "
        "from kestrovan.cli.utils.files_and_directories import save_orjson; "
        "save_orjson('fresh.json', [])"
    )
    done = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=umask", "-o", str(log), sys.executable, "-c", code],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip("tracing is refused here")
    assert done.returncode == 0, done.stderr
    # Only the test's own call: "<pid> umask(027) = <earlier mask>".
    calls = [line.split(None, 1)[1].split("=")[0].strip() for line in log.read_text().splitlines()]
    assert calls == ["umask(027)"]
    assert stat.S_IMODE(os.stat(tmp_path / "fresh.json").st_mode) == 0o640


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
            print(type(e).__name__, e.filename)
        """
    )
    target = tmp_path / "catalog.json"
    target.write_text(ORDERED)
    result = subprocess.run(
        [sys.executable, "-c", script, str(target)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    # Named as the file written, not as the temporary one the write went through.
    assert result.stdout.strip() == f"OSError {target}"
    assert target.read_text() == ORDERED
    assert os.listdir(tmp_path) == ["catalog.json"]
