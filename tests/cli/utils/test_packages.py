"""Rewriting the source files of modules by text replacement, and writing them back.

Every module rewritten here is a throwaway one made by the test in its own folder."""

import sys
import types

import pytest

from kestrovan.cli.utils import packages
from kestrovan.cli.utils.packages import fix_imports, reverse_fix_imports

SOURCE = "VALUE = 'old'\n\n\ndef answer():\n    return 'old answer'\n"


@pytest.fixture
def throwaway(tmp_path, monkeypatch):
    """make(name, text): a module file in a private folder on sys.path; its path."""
    monkeypatch.syspath_prepend(str(tmp_path))
    made = []

    def make(name, text=SOURCE):
        path = tmp_path / f"{name}.py"
        path.write_text(text)
        made.append(name)
        return path

    yield make
    for name in made:
        sys.modules.pop(name, None)


def test_rewrite_applies_pairs_in_order_and_the_undo_brings_the_text_back(throwaway):
    path = throwaway("kv_tw_one")
    other = throwaway("kv_tw_two")
    table = {"kv_tw_one": [("old", "new"), ("new answer", "second")], "kv_tw_two": []}
    undo = fix_imports(table)
    assert list(undo) == ["kv_tw_one", "kv_tw_two"]
    assert undo["kv_tw_one"] == (str(path), SOURCE)
    assert path.read_text() == "VALUE = 'new'\n\n\ndef answer():\n    return 'second'\n"
    assert other.read_text() == SOURCE
    # The loaded module keeps the code it was loaded with.
    assert sys.modules["kv_tw_one"].answer() == "old answer"
    reverse_fix_imports(undo)
    assert path.read_text() == SOURCE


def test_empty_table_and_a_module_without_origin(throwaway):
    assert fix_imports({}) == {}
    module = types.ModuleType("kv_tw_nofile")
    sys.modules["kv_tw_nofile"] = module
    try:
        import inspect

        original = inspect.getsource
        inspect.getsource = lambda obj: "x = 1\n" if obj is module else original(obj)
        try:
            assert fix_imports({"kv_tw_nofile": [("1", "2")]}) == {}
        finally:
            inspect.getsource = original
    finally:
        del sys.modules["kv_tw_nofile"]


def test_a_second_rewrite_records_the_first_rewrites_text(throwaway):
    path = throwaway("kv_tw_twice")
    first = fix_imports({"kv_tw_twice": [("old", "mid")]})
    second = fix_imports({"kv_tw_twice": [("mid", "late")]})
    assert "late" in path.read_text()
    reverse_fix_imports(second)
    assert "mid" in path.read_text() and "old" not in path.read_text()
    reverse_fix_imports(first)
    assert path.read_text() == SOURCE


def test_undo_does_not_recreate_a_deleted_file(throwaway):
    path = throwaway("kv_tw_gone")
    undo = fix_imports({"kv_tw_gone": [("old", "new")]})
    path.unlink()
    reverse_fix_imports(undo)
    assert not path.exists()


def test_an_unimportable_module_fails_before_any_file_is_written(throwaway):
    path = throwaway("kv_tw_first")
    with pytest.raises(ModuleNotFoundError):
        fix_imports({"kv_tw_first": [("old", "new")], "kv_tw_missing_module": []})
    assert path.read_text() == SOURCE


def test_prevent_skipping_table_comments_out_the_three_lines(throwaway):
    src, dst = packages.prevent_skipping_on_error_from, packages.prevent_skpping_on_error_to
    assert (len(src), len(dst)) == (183, 189)
    assert packages.PREVENT_SKIPPING_ON_ERROR == {"dbt.task.runnable": [(src, dst)]}
    runner = (
        "class Runner:\n    def go(self, runner):\n        if True:"
        + src
        + "            return runner\n"
    )
    path = throwaway("kv_tw_runnable", runner)
    undo = fix_imports({"kv_tw_runnable": [(src, dst)]})
    text = path.read_text()
    assert dst in text and src not in text
    compile(text, str(path), "exec")
    reverse_fix_imports(undo)
    assert path.read_text() == runner
