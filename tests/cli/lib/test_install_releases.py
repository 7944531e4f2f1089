"""install-dbt between real dbt releases, in a throwaway Python 3.12 environment made as `pip
install` of kestrovan makes one (no setuptools), and what kestrovan answers on the release it left:
dbt 1.5 with the networkx it brings (2.8), dbt 1.3 that cannot run on Python 3.12, and dbt 1.8
again.

Everything is installed from the wheels that the set-up fetched (.test-wheels), never from an
index: pip's settings and configuration files are the test's own, and `dbt --version`'s look-up of
the newest release goes to a closed port on 127.0.0.1."""

import json
import os
import re
import shutil
import socket
import subprocess
import tomllib
from pathlib import Path

import pytest

import kestrovan
import kestrovan._core
from tests.cli.lib.test_install import python312
from tests.helpers import (
    FIXTURES,
    REPO,
    TEST_WHEELS,
    VENV_BIN,
    fetched_wheel,
    one_json_line,
    project_options,
    run_cli,
    run_program,
)

pytestmark = pytest.mark.dbt

# A model with a column of each kind a query result can hold.
KINDS_SQL = """select 1 as whole, cast(2 as bigint) as big, cast(2.50 as decimal(10, 2)) as money,
    cast(3.0 as double) as real_number, cast(null as integer) as sometimes, 'x' as label
union all
select 2, 3, 1.25, 0.5, 4, 'y'
"""


def closed_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ReleaseEnv:
    """The throwaway environment and how to run things in it."""

    def __init__(self, venv, tmp):
        self.venv = venv
        self.python = venv / "bin" / "python"
        self.tmp = tmp
        proxy = f"http://127.0.0.1:{closed_port()}"
        env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
        # Nor the test environment's modules, nor settings that would send anything elsewhere.
        left_out = ("no_proxy", "pythonpath", "kestrovan_logtail_token", "kestrovan_posthog_key")
        env = {k: v for k, v in env.items() if k.lower() not in left_out}
        # The environment's own programs first, and never the test environment's.
        path = [p for p in env.get("PATH", "").split(os.pathsep) if Path(p) != VENV_BIN]
        env.update(
            {
                "PATH": os.pathsep.join([str(venv / "bin"), *path]),
                "PIP_CONFIG_FILE": os.devnull,
                "PIP_NO_INDEX": "1",
                "PIP_FIND_LINKS": str(TEST_WHEELS),
                "PIP_DISABLE_PIP_VERSION_CHECK": "1",
                "PIP_NO_CACHE_DIR": "1",
                "TMPDIR": str(tmp),
                "DBT_SEND_ANONYMOUS_USAGE_STATS": "false",
                "DO_NOT_TRACK": "1",
                **{
                    name: proxy
                    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY")
                },
            }
        )
        self.env = env

    def run(self, *argv, cwd=None):
        return run_program([*map(str, argv)], env=self.env, cwd=cwd, timeout=900)

    def kestrovan(self, *args, cwd=None):
        done = self.run(self.python, "-m", "kestrovan", *args, cwd=cwd)
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]
        return done

    def install_dbt(self, version):
        done = self.kestrovan("install-dbt", "--dialect", "duckdb", "--version", version)
        return one_json_line(done.stdout)

    def packages(self):
        done = self.run(self.python, "-m", "pip", "list", "--format=json")
        return {p["name"].lower(): p["version"] for p in json.loads(done.stdout)}

    def dbt_runs(self):
        """The release of the environment's `dbt`, as `dbt --version` tells it; its command line
        and adapter import too, from the environment's own packages."""
        imported = self.run(
            self.python,
            "-c",
            "import dbt.cli.main, dbt.adapters.duckdb, dbt.version\n"
            "print(dbt.version.__version__, dbt.__file__)",
        )
        assert imported.returncode == 0, imported.stderr.decode(errors="replace")[-2000:]
        release, location = imported.stdout.decode().split()
        assert Path(location).is_relative_to(self.venv)
        done = self.run(self.venv / "bin" / "dbt", "--version")
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
        installed = re.search(r"installed: (\d+\.\d+)\.", done.stdout.decode()).group(1)
        assert release.startswith(installed + ".")
        return installed


@pytest.fixture
def release_env(tmp_path):
    """A Python 3.12 environment holding kestrovan's requirements at their pins (dbt 1.8 among
    them) and no setuptools, with kestrovan itself taken from this build without building it
    again: a folder of links to the package's files and its compiled core, named by a .pth file."""
    fetched_wheel("dbt_core-1.5.*.whl")
    fetched_wheel("dbt_core-1.3.*.whl")
    venv = tmp_path / "venv"
    subprocess.run([python312(), "-m", "venv", str(venv)], check=True, capture_output=True)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    env = ReleaseEnv(venv, tmp)
    with open(REPO / "pyproject.toml", "rb") as pyproject:
        requirements = tomllib.load(pyproject)["project"]["dependencies"]
    done = env.run(
        env.python, "-m", "pip", "install", "-q", "-c", REPO / "constraints.txt", *requirements
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-3000:]

    package = tmp_path / "kestrovan-build" / "kestrovan"
    package.mkdir(parents=True)
    for entry in [*Path(kestrovan.__file__).parent.iterdir(), Path(kestrovan._core.__file__)]:
        if entry.name != "__pycache__":
            (package / entry.name).symlink_to(entry)
    site = next(venv.glob("lib/python3.*/site-packages"))
    (site / "kestrovan-build.pth").write_text(f"{package.parent}\n")
    yield env
    assert list(tmp.glob("kestrovan-install-*")) == []


def kinds_project(tmp_path, name):
    """A DuckDB project of one model whose rows hold a column of each kind."""
    root = tmp_path / name
    (root / "models").mkdir(parents=True)
    (root / "models" / "kinds.sql").write_text(KINDS_SQL)
    (root / "dbt_project.yml").write_text(
        'name: kinds\nversion: "1.0.0"\nconfig-version: 2\nprofile: kinds\n'
    )
    (root / "profiles.yml").write_text(
        "kinds:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
        "      path: kinds.duckdb\n      threads: 1\n"
    )
    return root


def lineage_project(tmp_path, name):
    """A copy of the Snowflake lineage fixture, whose hand-made artifacts are all lineage reads."""
    return Path(shutil.copytree(FIXTURES / "lineage_snowflake", tmp_path / name))


def lineage_args(root, version):
    return [
        "lineage",
        "model.shop_sf.customer_totals",
        "model.shop_sf.stg_orders",
        *project_options(root, dialect="snowflake", version=version),
    ]


def only_pip_check_lines(stderr):
    """An installation's "stderr" that names only what it moved out of other packages' ranges."""
    return all(line.startswith("pip check: ") for line in stderr.splitlines())


def test_install_dbt_between_releases_leaves_a_dbt_that_runs(release_env, tmp_path):
    env = release_env
    before = env.packages()
    assert before["dbt-core"].startswith("1.8.") and "setuptools" not in before
    assert env.dbt_runs() == "1.8"

    # The answers of the test environment (the pinned networkx, dbt 1.8) to compare with.
    lineage_pinned = lineage_project(tmp_path, "lineage_pinned")
    pinned = run_cli(*lineage_args(lineage_pinned, "1.8"), cwd=lineage_pinned)
    assert one_json_line(pinned.stdout)["success"] is True
    kinds18 = kinds_project(tmp_path, "kinds18")
    done = run_cli("preview", "model.kinds.kinds", *project_options(kinds18), cwd=kinds18)
    preview18 = one_json_line(done.stdout)
    assert json.loads(preview18["stdout"][0]["preview"]) == [
        {"whole": 1, "big": 2, "money": 2.5, "real_number": 3.0, "sometimes": None, "label": "x"},
        {"whole": 2, "big": 3, "money": 1.25, "real_number": 0.5, "sometimes": 4, "label": "y"},
    ]

    # dbt 1.5 imports distutils, which setuptools brings to Python 3.12; it brings networkx 2.8.
    answer = env.install_dbt("1.5")
    assert answer["success"] is True, answer
    assert answer["stdout"] == "dbt-duckdb 1.5 has been successfully installed"
    assert only_pip_check_lines(answer["stderr"]), answer
    on15 = env.packages()
    assert on15["dbt-core"].startswith("1.5.") and "setuptools" in on15
    assert on15["networkx"] == "2.8.8"
    assert env.dbt_runs() == "1.5"

    lineage15 = lineage_project(tmp_path, "lineage15")
    assert env.kestrovan(*lineage_args(lineage15, "1.5"), cwd=lineage15).stdout == pinned.stdout
    # Integers stay integers, as on dbt 1.8: the same answer.
    kinds15 = kinds_project(tmp_path, "kinds15")
    done = env.kestrovan(
        "preview", "model.kinds.kinds", *project_options(kinds15, version="1.5"), cwd=kinds15
    )
    assert one_json_line(done.stdout) == preview18

    # dbt 1.3 installs, but cannot run on Python 3.12: everything goes back.
    answer = env.install_dbt("1.3")
    assert answer["success"] is False
    assert re.fullmatch(
        r"dbt 1\.3 does not run on Python 3\.12 here: import dbt\.main, dbt\.adapters\.duckdb "
        r"failed: \S.*\n"
        r"dbt-core 1\.3\.\d+ supports Python 3\.7, 3\.8, 3\.9 and 3\.10\.\n"
        r"The earlier packages were put back\.\n",
        answer["stderr"],
    ), answer["stderr"]
    assert env.packages() == on15
    assert env.dbt_runs() == "1.5"

    # Back to dbt 1.8, which accepts networkx 2.8: it stays, and lineage answers as before.
    answer = env.install_dbt("1.8")
    assert answer["success"] is True, answer
    assert answer["stdout"] == "dbt-duckdb 1.8 has been successfully installed"
    assert only_pip_check_lines(answer["stderr"]), answer
    assert env.packages()["networkx"] == "2.8.8"
    assert env.dbt_runs() == "1.8"
    lineage18 = lineage_project(tmp_path, "lineage18")
    assert env.kestrovan(*lineage_args(lineage18, "1.8"), cwd=lineage18).stdout == pinned.stdout
