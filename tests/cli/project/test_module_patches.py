"""Running a project method in a fresh interpreter while modules' sources are rewritten.

The modules rewritten are throwaway ones made by the tests in a private folder."""

import sys

import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.project import DBTProject
from kestrovan.cli.utils import functions

MODULE = "def greet():\n    return 'old greeting'\n"
TABLE = {"duckdb": {"kv_tw_greeter": [("old", "new")]}}


@pytest.fixture
def greeter(tmp_path, monkeypatch):
    folder = tmp_path / "mods"
    folder.mkdir()
    path = folder / "kv_tw_greeter.py"
    path.write_text(MODULE)
    monkeypatch.syspath_prepend(str(folder))
    monkeypatch.setenv("PYTHONPATH", str(folder))
    yield path
    sys.modules.pop("kv_tw_greeter", None)


class Greeting(DBTProject):
    @DBTProject.patch_module_temporarily(TABLE)
    def greet(self, word, *, times=1):
        import kv_tw_greeter

        print(kv_tw_greeter.greet(), word * times, self.dialect, self.version_tuple)
        return "in the child"

    @DBTProject.patch_module_temporarily(TABLE)
    def fail(self):
        raise RuntimeError("child broke")

    @DBTProject.patch_module_temporarily(TABLE)
    def plain(self):
        import kv_tw_greeter

        print(kv_tw_greeter.greet())


def test_patched_call_runs_in_a_child_that_sees_the_new_text(make_root, greeter):
    project = Greeting(str(make_root()), "duckdb", "1.8")
    assert Greeting.greet.__name__ == "greet"
    assert Greeting.greet.__wrapped__.__name__ == "greet"
    out, err, status = project.greet("ab", times=2)
    assert (out, status) == ("new greeting abab duckdb (1, 8)\n", 0), err
    assert greeter.read_text() == MODULE


def test_failures_in_the_child_come_back_and_the_source_is_restored(make_root, greeter):
    project = Greeting(str(make_root()), "duckdb", "1.8")
    out, err, status = project.fail()
    assert out == "" and status != 0 and "RuntimeError: child broke" in err
    assert greeter.read_text() == MODULE
    # An enumeration member prints as no literal: the program does not compile in the child.
    enum_project = Greeting(str(make_root(name="other")), DBTDialect.DUCKDB, "1.8")
    out, err, status = enum_project.plain()
    assert status != 0 and "SyntaxError" in err
    assert greeter.read_text() == MODULE


def test_program_text(make_root, greeter, monkeypatch):
    seen = []

    class Done:
        stdout, stderr, returncode = "o", "e", 3

    def fake_run(command, **kwargs):
        seen.append(command)
        assert "new greeting" in greeter.read_text()
        return Done()

    monkeypatch.setattr(functions, "_run_child", fake_run)
    project = Greeting(str(make_root()), "duckdb", "1.8")
    for name in list(vars(project)):
        delattr(project, name)
    project.dialect = "duckdb"
    project.n = 1
    assert project.greet("w", times=3) == ("o", "e", 3)
    assert project.greet("w") == ("o", "e", 3)
    [one, two] = seen
    assert one[:2] == [sys.executable, "-c"]
    method = (
        "    def greet(self, word, *, times=1):\n"
        "        import kv_tw_greeter\n"
        "\n"
        "        print(kv_tw_greeter.greet(), word * times, self.dialect, self.version_tuple)\n"
        '        return "in the child"\n'
    )
    head = (
        "from kestrovan.cli.project import DBTProject\n\nfrom typing import *\n"
        "class DecoratorHelper(DBTProject):\n" + method + "\n\n"
    )
    assert one[2] == head + "DecoratorHelper(dialect='duckdb', n=1).greet('w',times=3)\n"
    assert two[2] == head + "DecoratorHelper(dialect='duckdb', n=1).greet('w',)\n"
    assert greeter.read_text() == MODULE


def test_without_patches_the_method_runs_here(make_root, greeter, monkeypatch):
    monkeypatch.setattr(functions, "_run_child", lambda *a, **k: pytest.fail("no child expected"))
    project = Greeting(str(make_root()), "postgres", "1.8")
    assert project.greet("x") == "in the child"
    assert greeter.read_text() == MODULE


def test_error_writing_the_source_back_reaches_the_caller_when_the_call_failed(
    make_root, greeter, monkeypatch
):
    def broken_run(command, **kwargs):
        # The rewritten file gives way to a folder, so writing the source back fails too.
        greeter.unlink()
        greeter.mkdir()
        raise OSError("the interpreter could not start")

    monkeypatch.setattr(functions, "_run_child", broken_run)
    project = Greeting(str(make_root()), "duckdb", "1.8")
    with pytest.raises(IsADirectoryError) as caught:
        project.greet("x")
    assert str(greeter) in str(caught.value)
