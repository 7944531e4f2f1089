"""Which dbt runs, and the answer when it is not the release that --version asks for: a `dbt`
program of a release that refuses the command line built for the one asked for (read from the
interpreter its script names), and an in-process dbt older than 1.5."""

import importlib.metadata
import os
import sys

import pytest

from kestrovan.cli.project import DBTProject
from tests.cli.main.command_line import pass_through_options
from tests.cli.preview.warehouse_projects import copy_built, leftovers
from tests.helpers import (
    DBT14_BIN,
    EXAMPLES,
    VENV_BIN,
    copy_project,
    one_json_line,
    project_options,
    run_cli,
)

pytestmark = pytest.mark.usefixtures("clean_env")

# dbt 1.8's refusal of the option that kestrovan gives dbt before 1.5.
REFUSED = "Error: No such option: --no-anonymous-usage-stats"


def ways_for_1_4(dialect="duckdb"):
    return (
        " To run dbt 1.4, put first on PATH the bin folder of an environment that holds it: one"
        f" of its own, or kestrovan's ({os.path.dirname(sys.executable)}) once `kestrovan"
        f" install-dbt --dialect {dialect} --version 1.4` has put dbt 1.4 there."
    )


WAYS = {
    "1.3": (
        f" dbt 1.3 does not run on Python {sys.version_info.major}.{sys.version_info.minor},"
        " which kestrovan runs on (install-dbt refuses it): to run it, put first on PATH the bin"
        " folder of a Python 3.10 environment that holds it."
    ),
    "1.4": ways_for_1_4(),
}
BEFORE_1_5 = " Before dbt 1.5 kestrovan runs dbt as the `dbt` program that the search path finds."


@pytest.fixture
def shop(tmp_path):
    return copy_project(EXAMPLES / "shop", tmp_path)


@pytest.mark.dbt
@pytest.mark.parametrize("version", ["1.3", "1.4"])
@pytest.mark.parametrize("command", [["parse"], ["dbt", "debug"]], ids=["parse", "dbt-debug"])
def test_dbt_1_8_on_the_search_path_where_an_earlier_release_is_asked_for(shop, version, command):
    search_path = os.pathsep.join([str(VENV_BIN), "/usr/bin", "/bin"])
    [name, *rest] = command
    done = run_cli(
        name,
        *pass_through_options(shop, shop / "target", version=version),
        *rest,
        env={"PATH": search_path},
        cwd=shop,
    )

    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)
    assert answer["success"] is False
    release = importlib.metadata.version("dbt-core")
    said = (
        f"--version {version} asks for dbt {version}, but the `dbt` program that ran is dbt"
        f" {release}: {VENV_BIN / 'dbt'}, the first `dbt` on the search path (PATH={search_path})."
        + BEFORE_1_5
        + WAYS[version]
        + "\n"
    )
    # Said first, dbt's own words after it.
    assert answer["stderr"].startswith(said), answer["stderr"]
    assert REFUSED in answer["stderr"][len(said) :]


# Preview, describe and validate answer a refusing release as the other commands do: the whole
# request fails, saying so, and no node is answered for.
@pytest.mark.dbt
@pytest.mark.parametrize(
    "command",
    [["preview", "--no-recompile"], ["describe", "--no-update"], ["validate", "--no-recompile"]],
)
def test_warehouse_commands_answer_a_refusing_release_as_a_failure(built_shop, tmp_path, command):
    shop = copy_built(built_shop, tmp_path)
    search_path = os.pathsep.join([str(VENV_BIN), "/usr/bin", "/bin"])
    [name, *rest] = command
    done = run_cli(
        name,
        "model.shop.customers",
        *project_options(shop, version="1.4"),
        *rest,
        env={"PATH": search_path},
        cwd=shop,
    )

    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stdout"]) == (False, ""), answer
    said = "--version 1.4 asks for dbt 1.4, but the `dbt` program that ran is dbt"
    assert answer["stderr"].startswith(said), answer["stderr"]
    assert REFUSED in answer["stderr"]
    assert leftovers(shop) == []


@pytest.mark.dbt
def test_dbt_1_4_on_the_search_path_where_1_8_is_asked_for(shop):
    if not (DBT14_BIN / "dbt").exists():
        pytest.skip("the dbt 1.4 environment is missing")
    search_path = os.pathsep.join([str(DBT14_BIN), str(VENV_BIN), "/usr/bin", "/bin"])
    done = run_cli(
        "dbt",
        *pass_through_options(shop, shop / "target"),
        "debug",
        env={"PATH": search_path},
        cwd=shop,
    )

    answer = one_json_line(done.stdout)
    assert answer["success"] is False
    first, rest = answer["stderr"].split("\n", 1)
    assert first.startswith(
        "--version 1.8 asks for dbt 1.8, but the `dbt` program that ran is dbt 1.4."
    )
    assert (
        f": {DBT14_BIN / 'dbt'}, the first `dbt` on the search path (PATH={search_path})." in first
    )
    assert "unrecognized arguments: --no-populate-cache" in rest


@pytest.mark.dbt
@pytest.mark.parametrize(
    "version, dbt_bin, command, success",
    [
        # dbt 1.8 runs where 1.5 to 1.7 is asked for, as it always has.
        ("1.6", VENV_BIN, ["parse"], True),
        # A failure of another kind, on a release that takes the command line, is dbt's own.
        ("1.7", VENV_BIN, ["dbt", "no-such-command"], False),
        ("1.4", DBT14_BIN, ["dbt", "no-such-command"], False),
    ],
    ids=["1.6-runs-1.8", "1.7-with-1.8", "1.4-with-1.4"],
)
def test_a_release_that_takes_the_command_line_is_not_named(
    shop, version, dbt_bin, command, success
):
    if not (dbt_bin / "dbt").exists():
        pytest.skip(f"no dbt in {dbt_bin}")
    [name, *rest] = command
    done = run_cli(
        name,
        *pass_through_options(shop, shop / "target", version=version),
        *rest,
        env={"PATH": os.pathsep.join([str(dbt_bin), str(VENV_BIN), "/usr/bin", "/bin"])},
        cwd=shop,
    )

    answer = one_json_line(done.stdout)
    assert answer["success"] is success, answer
    assert "asks for dbt" not in answer["stderr"]


# A stand-in interpreter: asked for the release of dbt-core it answers RELEASE; run as the `dbt`
# program's interpreter it refuses the command line, as a dbt of another release does.
FAKE_PYTHON = """\
#!/bin/sh
if [ "$1" = "-c" ]; then echo "$RELEASE"; exit 0; fi
echo "Error: No such option" >&2
exit 2
"""


@pytest.mark.parametrize(
    "first_lines, release, named",
    [
        ("#!{python}\n", "1.8.3", True),
        ("#!/usr/bin/env python\n", "1.8.3", True),
        # pip's launcher for an interpreter whose path is long or holds a blank.
        ("#!/bin/sh\n'''exec' \"{python}\" \"$0\" \"$@\"\n' '''\n", "1.8.3", True),
        # A release on the same side of 1.5 takes the command line: its failure is its own.
        ("#!{python}\n", "1.4.2", False),
        # No Python script, no release told.
        ("#!/bin/sh\necho 'Error: No such option' >&2\nexit 2\n", "1.8.3", False),
    ],
    ids=["interpreter", "env", "pip-launcher", "same-side", "not-python"],
)
def test_the_release_of_a_dbt_program_is_read_from_its_interpreter(
    make_root, tmp_path, monkeypatch, first_lines, release, named
):
    interpreters = tmp_path / "python-bin"
    interpreters.mkdir()
    python = interpreters / "python"
    python.write_text(FAKE_PYTHON)
    python.chmod(0o755)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "dbt"
    program.write_text(first_lines.format(python=python) + "import dbt\n")
    program.chmod(0o755)
    monkeypatch.setenv(
        "PATH", os.pathsep.join([str(bin_dir), str(interpreters), "/usr/bin", "/bin"])
    )
    monkeypatch.setenv("RELEASE", release)
    project = DBTProject(dbt_root_path=str(make_root()), dialect="duckdb", version="1.4")

    out, err, success = project.dbt_cli(["parse"])

    assert success is False
    head = f"--version 1.4 asks for dbt 1.4, but the `dbt` program that ran is dbt {release}: "
    assert err.startswith(head + f"{program},") is named, err
    assert err.endswith("Error: No such option\n")


def test_an_in_process_dbt_before_1_5_is_named(shop, tmp_path):
    """A dbt 1.4 that comes first in kestrovan's environment, which has no programmatic runner."""
    package = tmp_path / "old" / "dbt"
    (package / "cli").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "version.py").write_text('__version__ = "1.4.9"\n')
    (package / "cli" / "__init__.py").write_text("")
    (package / "cli" / "main.py").write_text("")
    search = os.pathsep.join([str(tmp_path / "old"), os.environ.get("PYTHONPATH", "")])

    done = run_cli(
        "dbt",
        *pass_through_options(shop, shop / "target"),
        "--no-force-terminal",
        "debug",
        env={"PYTHONPATH": search},
        cwd=shop,
    )

    assert one_json_line(done.stdout) == {
        "success": False,
        "stdout": "",
        "stderr": (
            "--version 1.8 asks for dbt 1.8, which kestrovan runs in-process from dbt 1.5 on, but"
            f" the dbt installed in its environment is dbt 1.4.9 ({package}). To run dbt 1.8"
            " in-process, install it into kestrovan's environment: `kestrovan install-dbt"
            " --dialect duckdb --version 1.8`."
        ),
    }
