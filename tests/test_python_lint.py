"""The Python of the tests, the benchmarks, the stub generator and the package passes the pinned
ruff with the project's settings (pyproject.toml): its lint rules (pyflakes, pycodestyle, import
order, pyupgrade, bugbear, the banned imports) and its formatter. The stubs are left to their own
test: the generator formats them with the same settings."""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ["tests", "bench", "python/kestrovan", "scripts/stubs"]


def ruff(*args):
    return subprocess.run(
        [sys.executable, "-m", "ruff", *args, "--no-cache", "--output-format", "concise", *SOURCES],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_python_sources_pass_the_linter():
    done = ruff("check")
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]


def test_python_sources_are_formatted():
    done = ruff("format", "--check")
    unformatted = sorted(
        {line.split(":", 1)[0] for line in done.stdout.splitlines() if ": unformatted:" in line}
    )
    assert done.returncode == 0 and not unformatted, (
        f"ruff format would change {', '.join(unformatted) or 'nothing it names'}; run "
        f"`.venv/bin/ruff format {' '.join(SOURCES)}`\n{done.stdout[-2000:]}{done.stderr[-2000:]}"
    )
