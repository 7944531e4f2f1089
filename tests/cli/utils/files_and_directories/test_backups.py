"""Wrappers that put a file or a directory tree back after a function changed it."""

import os
from pathlib import Path

import pytest

from kestrovan.cli.utils.files_and_directories import preserve_directory_state, preserve_file_state


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_file_is_put_back_after_a_rewrite_and_arguments_pass_through(workdir):
    target = workdir / "profiles.yml"
    target.write_text("before\n")

    def rewrite(path, *, text):
        """Rewrites the file."""
        Path(path).write_text(text)
        return ("done", text)

    wrapped = preserve_file_state("profiles.yml")(rewrite)
    assert wrapped.__name__ == "rewrite" and wrapped.__doc__ == "Rewrites the file."
    assert wrapped("profiles.yml", text="after") == ("done", "after")
    assert target.read_text() == "before\n"


def test_unchanged_file_is_not_written(workdir):
    target = workdir / "f.txt"
    target.write_text("same")
    os.utime(target, ns=(1_000_000_000, 1_000_000_000))
    assert preserve_file_state(str(target))(lambda: 7)() == 7
    assert target.stat().st_mtime_ns == 1_000_000_000


def test_crlf_turned_into_lf_counts_as_no_change(workdir):
    target = workdir / "f.txt"
    target.write_bytes(b"a\r\nb\r\n")
    preserve_file_state(str(target))(lambda: target.write_bytes(b"a\nb\n"))()
    assert target.read_bytes() == b"a\nb\n"


def test_deleted_file_stays_deleted_and_a_new_file_is_left(workdir):
    target = workdir / "f.txt"
    target.write_text("x")
    assert preserve_file_state(str(target))(lambda: target.unlink() or "gone")() == "gone"
    assert not target.exists()
    preserve_file_state(str(target))(lambda: target.write_text("new"))()
    assert target.read_text() == "new"


def test_file_is_put_back_when_the_function_raises(workdir):
    target = workdir / "f.txt"
    target.write_text("kept")

    def broken():
        target.write_text("spoilt")
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        preserve_file_state(str(target))(broken)()
    assert target.read_text() == "kept"


def test_unreadable_path_fails_before_the_function_runs(workdir):
    (workdir / "folder").mkdir()
    called = []
    with pytest.raises(IsADirectoryError):
        preserve_file_state("folder")(lambda: called.append(1))()
    assert called == []


def make_tree(root):
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_text("a")
    (root / "sub" / "b.txt").write_text("b")
    os.chmod(root / "a.txt", 0o640)
    os.utime(root / "a.txt", ns=(2_000_000_000, 2_000_000_000))


def tree_of(root):
    return {
        str(p.relative_to(root)): (p.read_text() if p.is_file() else None)
        for p in sorted(root.rglob("*"))
    }


def spoil(root):
    (root / "a.txt").write_text("changed")
    (root / "sub" / "b.txt").unlink()
    (root / "new.txt").write_text("new")


@pytest.mark.parametrize("fails", [False, True])
def test_directory_is_restored_after_a_return_or_an_error(workdir, fails):
    root = workdir / "project"
    make_tree(root)
    before = tree_of(root)
    seen = []

    def work(path, flag=None):
        seen.append(sorted(p.name for p in workdir.iterdir()))
        spoil(Path(path))
        if fails:
            raise ValueError("broke")
        return [path, flag]

    wrapped = preserve_directory_state("project")(work)
    assert wrapped.__name__ == "work"
    if fails:
        with pytest.raises(ValueError, match="broke"):
            wrapped("project", flag=1)
    else:
        assert wrapped("project", flag=1) == ["project", 1]
    assert tree_of(root) == before
    # Content, permission bits and timestamps come back; the backup beside the tree is gone.
    assert (root / "a.txt").stat().st_mode & 0o777 == 0o640
    assert (root / "a.txt").stat().st_mtime_ns == 2_000_000_000
    [names] = seen
    [backup] = [n for n in names if n != "project"]
    assert backup.startswith("kestrovan_backup_") and backup[17:].isdigit()
    assert sorted(p.name for p in workdir.iterdir()) == ["project"]


def test_directory_removed_by_the_function_is_brought_back(workdir):
    root = workdir / "nested" / "tree"
    make_tree(root)
    before = tree_of(root)
    import shutil

    preserve_directory_state(str(root))(lambda: shutil.rmtree(root))()
    assert tree_of(root) == before
    assert sorted(p.name for p in (workdir / "nested").iterdir()) == ["tree"]


def test_missing_directory_fails_before_the_function_runs(workdir):
    called = []
    with pytest.raises(FileNotFoundError):
        preserve_directory_state("absent")(lambda: called.append(1))()
    assert called == []


@pytest.mark.parametrize("form", ["tree/", "tree/.", "."])
@pytest.mark.parametrize("fails", [False, True])
def test_tree_named_with_a_trailing_separator_or_dot_survives(workdir, monkeypatch, form, fails):
    # The text before the last separator of these forms lies inside the tree itself; the backup
    # must go beside the tree, or it is deleted with the tree and nothing can come back.
    root = workdir / "tree"
    make_tree(root)
    before = tree_of(root)
    if form == ".":
        monkeypatch.chdir(root)
    beside = []

    def work():
        beside.append(sorted(p.name for p in workdir.iterdir()))
        spoil(root)
        if fails:
            raise ValueError("broke")
        return "done"

    wrapped = preserve_directory_state(form)(work)
    if fails:
        with pytest.raises(ValueError, match="broke"):
            wrapped()
    else:
        assert wrapped() == "done"
    assert tree_of(root) == before
    [names] = beside
    assert len(names) == 2 and names[0].startswith("kestrovan_backup_") and names[1] == "tree"
    assert sorted(p.name for p in workdir.iterdir()) == ["tree"]
    # A working directory inside the tree still names the restored tree.
    assert Path(os.getcwd()) == (root if form == "." else workdir)
    assert sorted(os.listdir(".")) == sorted(os.listdir(root if form == "." else workdir))


def test_linked_tree_is_restored_through_the_link(workdir):
    real = workdir / "real"
    make_tree(real)
    before = tree_of(real)
    (workdir / "link").symlink_to(real, target_is_directory=True)
    preserve_directory_state("link/")(lambda: spoil(real))()
    assert (workdir / "link").is_symlink()
    assert tree_of(real) == before
    assert sorted(p.name for p in workdir.iterdir()) == ["link", "real"]


def test_root_is_refused_before_the_function_runs(workdir):
    called = []
    with pytest.raises(ValueError, match="without a parent"):
        preserve_directory_state("/")(lambda: called.append(1))()
    assert called == []
