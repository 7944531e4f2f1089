"""The Python of the tests, the benchmarks and the package passes the pinned ruff with the
project's settings (pyproject.toml): no unused imports, no redefinitions, lines of 100 at most."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_python_sources_pass_the_linter():
    done = subprocess.run(
        [sys.executable, "-m", "ruff", "check", "--no-cache", "--output-format", "concise",
         "tests", "bench", "python/kestrovan"],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
