"""Running the program: `python -m kestrovan.cli.main` runs the application module as the
program."""

import pytest

from tests.cli.main.command_line import BANNER
from tests.helpers import cli_env


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["--version"], 0, BANNER, b""),
        (["lineage"], 2, b"", b"Missing"),
    ],
)
def test_application_module_runs_as_the_program(args, status, out, err):
    import sys

    from tests.helpers import run_program

    done = run_program(
        [sys.executable, "-m", "kestrovan.cli.main", *args], env=cli_env(), timeout=300
    )
    assert done.returncode == status, done.stderr
    assert done.stdout == out
    assert err in done.stderr
    assert b"Warning" not in done.stderr and b"__spec__" not in done.stderr
