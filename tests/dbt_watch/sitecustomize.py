"""Loaded at the start of every Python process the tests start (this folder leads PYTHONPATH while
the tests run): notes each start of dbt, in whichever process, in the file that
KESTROVAN_TEST_DBT_STARTS names, so that a test that starts dbt without its marker is caught (see
tests/dbt_runs.py). Without that variable it does nothing. Runs on every Python the tests start
dbt with (3.11 and later); it imports nothing at start-up beyond what the interpreter has."""

import os
import sys

VARIABLE = "KESTROVAN_TEST_DBT_STARTS"


def note(how):
    path = os.environ.get(VARIABLE)
    if not path:
        return
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, f"{how}\n".encode())
        finally:
            os.close(fd)
    except OSError:
        pass


def _watch_runner(module):
    runner = getattr(module, "dbtRunner", None)
    real = getattr(runner, "invoke", None)
    if real is None or getattr(real, "_dbt_watch", False):
        return

    def invoke(self, *args, **kwargs):
        note("dbt ran in-process")
        return real(self, *args, **kwargs)

    invoke._dbt_watch = True
    runner.invoke = invoke


def _watching(real_exec):
    """The loader's exec_module, followed by watching the runner of the module it loaded."""

    def exec_module(module):
        real_exec(module)
        _watch_runner(module)

    return exec_module


class _RunnerFinder:
    """Wraps the loading of dbt's programmatic runner, to watch it once it is loaded."""

    _dbt_watch = True
    name = "dbt.cli.main"

    def find_spec(self, name, path, target=None):
        if name != self.name:
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            spec = finder.find_spec(name, path, target)
            if spec is not None and spec.loader is not None:
                spec.loader.exec_module = _watching(spec.loader.exec_module)
                return spec
        return None


def watch():
    """Note every start of dbt in this process from now on: as the `dbt` program, or through
    dbt's programmatic runner."""
    if os.path.basename(sys.argv[0] if sys.argv else "") == "dbt":
        note("the dbt program ran")
    if "dbt.cli.main" in sys.modules:
        _watch_runner(sys.modules["dbt.cli.main"])
    elif not any(getattr(finder, "_dbt_watch", False) for finder in sys.meta_path):
        sys.meta_path.insert(0, _RunnerFinder())


if os.environ.get(VARIABLE):
    watch()
