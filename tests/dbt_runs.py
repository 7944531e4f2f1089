"""The `dbt` marker: a test that starts dbt (in-process, as the `dbt` program, or through a command
or a fixture that runs it) carries it, so that `pytest -m "not dbt"` is a fast tier.

The marking is checked, not trusted: every start of dbt while a test runs, in the test's process
or in any Python process it starts, is noted (dbt_watch/sitecustomize.py), and a test that is not
marked fails, naming how dbt started. A test that uses a fixture declared with `starts_dbt` is
marked without saying so. A process started with an environment of the test's own making (one
that leaves out this PYTHONPATH or KESTROVAN_TEST_DBT_STARTS, or loads a sitecustomize of its own)
is not watched: such a test is marked by hand.
"""

import importlib.util
import os
import tempfile
from pathlib import Path

import pytest

WATCH_DIR = Path(__file__).resolve().parent / "dbt_watch"
_spec = importlib.util.spec_from_file_location("_dbt_watch", WATCH_DIR / "sitecustomize.py")
_watch = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_watch)


def starts_dbt(fixture_function):
    """Declares a fixture function (under its @pytest.fixture) as one that starts dbt: every test
    that uses it, directly or through other fixtures, is marked `dbt`."""
    fixture_function.starts_dbt = True
    return fixture_function


def uses_a_fixture_that_starts_dbt(item):
    """Whether a fixture declared with `starts_dbt` is among those the test gets: the definitions
    in use for its fixture names, following each one's requests (a definition that overrides
    another and asks for its own name gets the one below it)."""
    info = getattr(item, "_fixtureinfo", None)
    if info is None:
        return False
    seen = set()
    todo = [(name, -1) for name in info.initialnames]
    while todo:
        name, index = todo.pop()
        definitions = info.name2fixturedefs.get(name, ())
        if (name, index) in seen or -index > len(definitions):
            continue
        seen.add((name, index))
        definition = definitions[index]
        if getattr(definition.func, "starts_dbt", False):
            return True
        todo += [(arg, index - 1 if arg == name else -1) for arg in definition.argnames]
    return False


class DbtStarts:
    """The notes of this process's tests: where they are and how far they have been read."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kestrovan-dbt-starts-")
        self.path = os.path.join(self.folder, "starts")
        self.read_up_to = 0
        self.saved = {key: os.environ.get(key) for key in (_watch.VARIABLE, "PYTHONPATH")}
        os.environ[_watch.VARIABLE] = self.path
        paths = [path for path in (self.saved["PYTHONPATH"] or "").split(os.pathsep) if path]
        if str(WATCH_DIR) not in paths:
            os.environ["PYTHONPATH"] = os.pathsep.join([str(WATCH_DIR), *paths])
        _watch.watch()

    def new(self):
        """The notes written since the last call."""
        try:
            with open(self.path, "rb") as notes:
                notes.seek(self.read_up_to)
                text = notes.read()
        except FileNotFoundError:
            return []
        self.read_up_to += len(text)
        return text.decode(errors="replace").splitlines()

    def close(self):
        for key, value in self.saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        if os.path.exists(self.path):
            os.unlink(self.path)
        os.rmdir(self.folder)


_starts = None


def pytest_configure(config):
    global _starts
    _starts = DbtStarts()


def pytest_unconfigure(config):
    global _starts
    if _starts is not None:
        _starts.close()
        _starts = None


# Before the selection by marker (-m) sees the items.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    for item in items:
        if uses_a_fixture_that_starts_dbt(item):
            item.add_marker(pytest.mark.dbt)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    report = yield
    notes = _starts.new() if _starts is not None else []
    if notes and item.get_closest_marker("dbt") is None and not report.failed:
        report.outcome = "failed"
        report.longrepr = (
            f"{item.nodeid} started dbt ({'; '.join(sorted(set(notes)))}) in its {report.when} "
            "but is not marked: add @pytest.mark.dbt (or pytestmark = pytest.mark.dbt in its "
            "module), or declare the fixture that starts it with starts_dbt"
        )
    return report
