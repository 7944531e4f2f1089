"""The dbt installer (kestrovan.cli.lib.install) and the install-dbt sub-command.

The check and the order of the installer's pip runs are answered by a stand-in for the program's
runner of child processes (kestrovan.cli.utils.functions._run_child).
Real installations run only in a throwaway virtual environment filled from locally built dummy
wheels, never in the test environment itself, where pip's own resolver picks the package set.

install-dbt between real dbt releases runs in a throwaway Python 3.12 environment made as `pip
install` of kestrovan makes one (no setuptools), and checks what kestrovan answers on the release it
left: dbt 1.5 with the networkx it brings (2.8), dbt 1.3 that cannot run on Python 3.12, and dbt 1.8
again. Everything is installed from the wheels that the set-up fetched (.test-wheels), never from
an index: pip's settings and configuration files are the test's own, and `dbt --version`'s look-up
of the newest release goes to a closed port on 127.0.0.1."""

import base64
import contextlib
import glob
import hashlib
import importlib.metadata
import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import tomllib
import zipfile
from pathlib import Path

import pytest
from typer.testing import CliRunner

import kestrovan
import kestrovan._core
import kestrovan.cli.main as cli_main
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.lib.install import is_dbt_installed, setup_dbt
from kestrovan.cli.utils import functions
from tests.dbt_runs import starts_dbt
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

REAL_RUN = subprocess.run
# The program's own runner of its pip runs, for the stand-ins that let a run through.
RUN_CHILD = functions._run_child
# The interpreter of the tests, before any test makes another one the running interpreter.
TEST_PYTHON = sys.executable
FAKE_PYTHON = "/opt/elsewhere/bin/python3.12"
LIST_HEADER = "Package         Version\n--------------- -------\n"
ALL_FINE = "No broken requirements found.\n"


def answer(argv, returncode=0, stdout="", stderr=""):
    return subprocess.CompletedProcess(argv, returncode, stdout, stderr)


class FakePip:
    """Stand-in for the runner of child processes that plays `python -m pip ...` from a script,
    and the runs that tell whether the installed dbt runs: the interpreter importing dbt's modules
    (which prints where dbt-core put the `dbt` program: in the folder `scripts`) and that program's
    `dbt --version`.

    lists: the successive `pip list` answers as (exit status, text); fetch: (exit status, stdout,
    stderr) of the `pip wheel` run; install: the same of the install run, or an exception to
    raise; checks: the successive `pip check` texts (then nothing broken); inspects: the successive
    lists of installed distributions (then none: nothing is saved for a restore), each a mapping
    of pip's metadata fields; imports and version: (exit status, stdout, stderr) of the import
    and of `dbt --version` (by default both fine). An exception in place of a list answer is
    raised."""

    def __init__(
        self,
        lists,
        fetch=(0, "", ""),
        install=(0, "", ""),
        checks=(),
        inspects=(),
        imports=None,
        version=(0, "Core:\n  - installed: 1.8.10\n", ""),
        scripts=None,
    ):
        self.lists = list(lists)
        self.fetch = fetch
        self.install = install
        self.checks = list(checks)
        self.inspects = list(inspects)
        self.imports = imports if imports is not None else (0, f"{scripts}/dbt\n", "")
        self.version = version
        self.scripts = scripts
        self.calls = []

    def __call__(self, argv, **kwargs):
        argv = list(argv)
        self.calls.append((argv, kwargs.get("env")))
        assert not kwargs.get("shell")
        if argv[:2] == [FAKE_PYTHON, "-c"]:
            return answer(argv, *self.imports)
        if argv == [os.path.join(str(self.scripts), "dbt"), "--version"]:
            return answer(argv, *self.version)
        assert argv[:3] == [FAKE_PYTHON, "-m", "pip"], argv
        verb = argv[3]
        if verb == "list":
            if isinstance(self.lists[0], BaseException):
                raise self.lists.pop(0)
            status, text = self.lists.pop(0)
            # Bytes: the check decodes pip's output itself.
            return answer(argv, status, (LIST_HEADER + text).encode("utf-8"), None)
        if verb == "wheel":
            return answer(argv, *self.fetch)
        if verb == "inspect":
            metadata = self.inspects.pop(0) if self.inspects else []
            installed = [{"metadata": m, "metadata_location": "/nowhere"} for m in metadata]
            return answer(argv, 0, json.dumps({"version": "1", "installed": installed}))
        if verb == "check":
            text = self.checks.pop(0) if self.checks else ALL_FINE
            return answer(argv, int(text != ALL_FINE), text)
        if verb == "install" and any("~=" in arg for arg in argv):
            if isinstance(self.install, BaseException):
                raise self.install
            return answer(argv, *self.install)
        return answer(argv)

    def fetched(self):
        """The folder the packages were fetched into."""
        for argv, _ in self.calls:
            if argv[3] == "wheel":
                return argv[argv.index("--wheel-dir") + 1]
        return None

    def verbs(self):
        """Each pip run's arguments after `-m pip`, the fetch folder shown as <fetched>; the import
        of dbt as ["import"] and `dbt --version` as ["dbt --version"]."""
        fetched = self.fetched()
        out = []
        for argv, _ in self.calls:
            if argv[1] == "-c":
                out.append(["import"])
            elif argv[1] == "--version":
                out.append(["dbt --version"])
            else:
                out.append(["<fetched>" if arg == fetched else arg for arg in argv[3:]])
        return out


def no_metadata(name):
    raise importlib.metadata.PackageNotFoundError(name)


@pytest.fixture
def fake_pip(monkeypatch, tmp_path, tmp_path_factory):
    """fake_pip(...) installs a FakePip as the runner of child processes, with the interpreter at
    FAKE_PYTHON, a temporary folder of the test's own, and a scripts folder holding a `dbt` program
    (never run). kestrovan has no metadata there, as when it runs from a build folder: it adds no
    requirements of its own."""
    monkeypatch.setattr(sys, "executable", FAKE_PYTHON)
    monkeypatch.setattr(importlib.metadata, "requires", no_metadata)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    scripts = tmp_path_factory.mktemp("scripts")
    (scripts / "dbt").write_text("#!/bin/sh\nexit 99\n")
    (scripts / "dbt").chmod(0o755)

    def install(*args, **kwargs):
        kwargs.setdefault("scripts", scripts)
        fake = FakePip(*args, **kwargs)
        monkeypatch.setattr(functions, "_run_child", fake)
        return fake

    return install


def invoke_install_dbt(dialect, version):
    result = CliRunner().invoke(
        cli_main.app, ["install-dbt", "--dialect", dialect, "--version", version]
    )
    return result


CHECKS = {
    "patch release": ("dbt-duckdb      1.8.4", DBTDialect.DUCKDB, DBTVersion.v1_8, True),
    "pre-release": ("dbt-duckdb      1.8.0rc1", DBTDialect.DUCKDB, DBTVersion.v1_8, True),
    "two parts only": ("dbt-duckdb      1.8", DBTDialect.DUCKDB, DBTVersion.v1_8, True),
    "other minor": ("dbt-snowflake   1.6.9", DBTDialect.SNOWFLAKE, DBTVersion.v1_7, False),
    "minor compared as text": ("dbt-duckdb      1.80.0", DBTDialect.DUCKDB, DBTVersion.v1_8, False),
    "major only": ("dbt-duckdb      1", DBTDialect.DUCKDB, DBTVersion.v1_8, False),
    "other adapters": (
        "dbt-core        1.8.4\ndbt-postgres    1.8.2",
        DBTDialect.DUCKDB,
        DBTVersion.v1_8,
        False,
    ),
    "nothing installed": ("pip             24.0", DBTDialect.DUCKDB, DBTVersion.v1_8, False),
    "first line decides (longer name first)": (
        "dbt-duckdb-ext  1.7.0\ndbt-duckdb      1.8.4",
        DBTDialect.DUCKDB,
        DBTVersion.v1_8,
        False,
    ),
    "first line decides (adapter first)": (
        "dbt-duckdb      1.8.4\ndbt-duckdb-ext  1.7.0",
        DBTDialect.DUCKDB,
        DBTVersion.v1_8,
        True,
    ),
    "name anywhere in the line": (
        "x-dbt-redshift  1.5.0",
        DBTDialect.REDSHIFT,
        DBTVersion.v1_5,
        True,
    ),
    "CRLF line breaks": (
        "dbt-bigquery    1.3.2\r\nother           1.0\r\n",
        DBTDialect.BIGQUERY,
        DBTVersion.v1_3,
        True,
    ),
}


@pytest.mark.parametrize(
    "listed, dialect, version, expected", list(CHECKS.values()), ids=list(CHECKS)
)
def test_is_dbt_installed(fake_pip, listed, dialect, version, expected):
    fake = fake_pip([(0, listed)])
    assert is_dbt_installed(dialect=dialect, version=version) is expected
    # The running interpreter's pip, looked up when called.
    assert [argv for argv, _ in fake.calls] == [[FAKE_PYTHON, "-m", "pip", "list"]]


def test_failing_pip_list_means_not_installed(fake_pip):
    fake_pip([(1, "dbt-duckdb      1.8.4")])
    assert is_dbt_installed(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8) is False


@pytest.mark.parametrize(
    "error",
    [
        FileNotFoundError(2, "No such file or directory", FAKE_PYTHON),
        UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"),
    ],
)
def test_check_errors_reach_the_caller(monkeypatch, error):
    def run(*args, **kwargs):
        raise error

    monkeypatch.setattr(functions, "_run_child", run)
    with pytest.raises(type(error)):
        is_dbt_installed(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)


def listing(core, *adapters):
    """`pip list` rows of dbt-core at `core` and each other (name, version) package."""
    rows = [("dbt-core", core), *adapters]
    return "".join(f"{name:<16}{version}\n" for name, version in rows)


def fetch(*requirements):
    return ["wheel", "--wheel-dir", "<fetched>", *requirements]


def offline(*requirements):
    return ["install", "--no-index", *requirements]


def swap(*requirements, then):
    """The runs of a change of release: the check, the fetch of `requirements`, the list of what is
    installed, `pip check`, the offline installation, the second check, then the runs `then`."""
    return [
        ["list"],
        fetch(*requirements),
        ["inspect"],
        ["check"],
        offline(*requirements),
        ["list"],
    ] + then


NOT_THERE = "ERROR: Could not find a version that satisfies the requirement dbt-core~=1.8.0\n"
NO_DISTUTILS = "ModuleNotFoundError: No module named 'distutils'"
PYTHON = f"{sys.version_info.major}.{sys.version_info.minor}"
# pip's metadata of an installed dbt-core 1.6.9, as `pip inspect` reports it.
CORE_169 = {
    "name": "dbt-core",
    "version": "1.6.9",
    "requires_python": ">=3.8",
    "classifier": [
        "Programming Language :: Python :: 3 :: Only",
        "Programming Language :: Python :: 3.10",
        "Programming Language :: Python :: 3.11",
        "Programming Language :: Python :: 3.8",
        "Programming Language :: Python :: 3.9",
    ],
}

SETUPS = {
    "already installed": (
        dict(lists=[(0, listing("1.7.9", ("dbt-duckdb", "1.7.2"), ("dbt-snowflake", "1.7.3")))]),
        DBTDialect.SNOWFLAKE,
        DBTVersion.v1_7,
        ("", "dbt-snowflake 1.7 is already installed"),
        [["list"]],
    ),
    # dbt before 1.7 imports distutils, which setuptools provides on Python 3.12.
    "no dbt before, failing list": (
        dict(
            lists=[
                (2, ""),
                (
                    0,
                    listing(
                        "1.5.11",
                        ("dbt-duckdb", "1.5.2"),
                        ("dbt-postgres", "1.5.1"),
                        ("setuptools", "80.0"),
                    ),
                ),
            ]
        ),
        DBTDialect.POSTGRES,
        DBTVersion.v1_5,
        ("", "dbt-postgres 1.5 has been successfully installed"),
        swap(
            "dbt-core~=1.5.0",
            "dbt-postgres~=1.5.0",
            "dbt-duckdb~=1.5.0",
            "setuptools",
            then=[["import"], ["dbt --version"], ["check"]],
        ),
    ),
    # Nothing is taken out before the whole package set is at hand.
    "fetch fails": (
        dict(
            lists=[(0, listing("1.7.9", ("dbt-duckdb", "1.7.2")))],
            fetch=(1, "Looking in indexes: http://127.0.0.1:9/simple\n", NOT_THERE),
        ),
        DBTDialect.DUCKDB,
        DBTVersion.v1_8,
        (
            NOT_THERE + "Nothing was changed: the packages could not be fetched.\n",
            "Looking in indexes: http://127.0.0.1:9/simple\n",
        ),
        [["list"], fetch("dbt-core~=1.8.0", "dbt-duckdb~=1.8.0")],
    ),
    "failed install": (
        dict(lists=[(0, ""), (0, "")], install=(1, "", "ERROR: No space left on device\n")),
        DBTDialect.DATABRICKS,
        DBTVersion.v1_8,
        ("ERROR: No space left on device\n", ""),
        swap(
            "dbt-core~=1.8.0",
            "dbt-databricks~=1.8.0",
            "dbt-duckdb~=1.8.0",
            then=[["inspect"], ["check"]],
        ),
    ),
    # pip allows a pre-release of a package once any requirement on it names one (an adapter's
    # "dbt-core>=1.8.0a1"), so a patch pre-release can win: it is taken out again.
    "pre-release of the core refused": (
        dict(
            lists=[
                (0, ""),
                (0, listing("1.8.11rc1", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2"))),
            ],
            install=(0, "Successfully installed dbt-core-1.8.11rc1\n", ""),
        ),
        DBTDialect.POSTGRES,
        DBTVersion.v1_8,
        ("dbt-core 1.8.11rc1 is a pre-release\n", "Successfully installed dbt-core-1.8.11rc1\n"),
        swap(
            "dbt-core~=1.8.0",
            "dbt-postgres~=1.8.0",
            "dbt-duckdb~=1.8.0",
            then=[["inspect"], ["check"]],
        ),
    ),
    "other packages at other releases": (
        dict(
            lists=[(0, ""), (0, listing("1.9.0", ("dbt-bigquery", "1.7.1")))],
            install=(0, "", "WARNING: something\n"),
        ),
        DBTDialect.BIGQUERY,
        DBTVersion.v1_7,
        (
            "WARNING: something\ndbt-core 1.9.0 is not a dbt 1.7 release\n"
            "dbt-duckdb is not installed\n",
            "",
        ),
        swap(
            "dbt-core~=1.7.0",
            "dbt-bigquery~=1.7.0",
            "dbt-duckdb~=1.7.0",
            then=[["inspect"], ["check"]],
        ),
    ),
    # A requirement broken before stays unnamed, also at another installed version; one broken
    # now is named, whatever way it is broken.
    "new breakage named": (
        dict(
            lists=[(0, ""), (0, listing("1.8.10", ("dbt-duckdb", "1.8.4")))],
            checks=[
                "a 1.0 has requirement b<2, but you have b 2.1.\n",
                "a 1.0 has requirement b<2, but you have b 3.0.\n"
                "c 2.0 requires d, which is not installed.\n"
                "e 1.0 has requirement f>=2, but you have f 1.0.\n",
            ],
        ),
        DBTDialect.DUCKDB,
        DBTVersion.v1_8,
        (
            "pip check: c 2.0 requires d, which is not installed.\n"
            "pip check: e 1.0 has requirement f>=2, but you have f 1.0.\n",
            "dbt-duckdb 1.8 has been successfully installed",
        ),
        swap(
            "dbt-core~=1.8.0", "dbt-duckdb~=1.8.0", then=[["import"], ["dbt --version"], ["check"]]
        ),
    ),
    # Installed is not running: the new packages go out again, and the answer says why, with the
    # Python versions the release names.
    "installed release does not import": (
        dict(
            lists=[(0, ""), (0, listing("1.6.9", ("dbt-duckdb", "1.6.2"), ("setuptools", "1.0")))],
            install=(0, "Successfully installed dbt-core-1.6.9\n", ""),
            inspects=[[], [CORE_169], [CORE_169]],
            imports=(1, "", "Traceback (most recent call last):\n  ...\n" + NO_DISTUTILS + "\n"),
        ),
        DBTDialect.DUCKDB,
        DBTVersion.v1_6,
        (
            f"dbt 1.6 does not run on Python {PYTHON} here: import dbt.cli.main, "
            f"dbt.adapters.duckdb failed: {NO_DISTUTILS}\n"
            "dbt-core 1.6.9 supports Python 3.8, 3.9, 3.10 and 3.11.\n"
            "The earlier packages were put back.\n",
            "Successfully installed dbt-core-1.6.9\n",
        ),
        swap(
            "dbt-core~=1.6.0",
            "dbt-duckdb~=1.6.0",
            "setuptools",
            then=[["import"], ["inspect"], ["inspect"], ["uninstall", "-y", "dbt-core"], ["check"]],
        ),
    ),
    "dbt --version fails": (
        dict(
            lists=[(0, ""), (0, listing("1.8.10", ("dbt-duckdb", "1.8.4")))],
            version=(2, "", "Error: no such option\n\n"),
        ),
        DBTDialect.DUCKDB,
        DBTVersion.v1_8,
        (
            f"dbt 1.8 does not run on Python {PYTHON} here: dbt --version failed: "
            "Error: no such option\nThe earlier packages were put back.\n",
            "",
        ),
        swap(
            "dbt-core~=1.8.0",
            "dbt-duckdb~=1.8.0",
            then=[["import"], ["dbt --version"], ["inspect"], ["inspect"], ["check"]],
        ),
    ),
}


@pytest.mark.parametrize(
    "script, dialect, version, pair, runs", list(SETUPS.values()), ids=list(SETUPS)
)
def test_setup_dbt_runs(fake_pip, tmp_path, script, dialect, version, pair, runs):
    fake = fake_pip(**script)
    assert setup_dbt(dialect=dialect, version=version) == pair
    assert fake.verbs() == runs
    fetched = fake.fetched()
    for argv, env in fake.calls:
        if "--no-index" in argv:
            # Only the fetched folder: not the index, nor the places the user's settings name.
            assert env["PIP_FIND_LINKS"] == Path(fetched).as_uri()
            assert {k: v for k, v in env.items() if k != "PIP_FIND_LINKS"} == {
                k: v for k, v in os.environ.items() if k != "PIP_FIND_LINKS"
            }
        else:
            assert env is None
    if fetched:
        # A folder of this process's own in the temporary folder, gone once the call is over.
        private = Path(fetched).parent
        assert private.parent == tmp_path
        assert private.name.startswith(f"kestrovan-install-{os.getpid()}-")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "version, needs_setuptools",
    [
        (DBTVersion.v1_3, True),
        (DBTVersion.v1_4, True),
        (DBTVersion.v1_5, True),
        (DBTVersion.v1_6, True),
        (DBTVersion.v1_7, False),
        (DBTVersion.v1_8, False),
    ],
)
@pytest.mark.parametrize("with_setuptools", [False, True])
def test_releases_before_1_7_need_setuptools(fake_pip, version, needs_setuptools, with_setuptools):
    """dbt before 1.7 imports distutils, which Python 3.12 has no more: setuptools brings it. It is
    fetched and installed with those releases, and such a release without it is not installed."""
    v = version.value
    rows = [("dbt-duckdb", f"{v}.1")] + ([("setuptools", "80.0")] if with_setuptools else [])
    full = listing(f"{v}.2", ("dbt-duckdb", f"{v}.1"), ("setuptools", "80.0"))
    fake = fake_pip(lists=[(0, listing(f"{v}.2", *rows)), (0, full)])
    error, message = setup_dbt(dialect=DBTDialect.DUCKDB, version=version)
    assert error == ""
    if with_setuptools or not needs_setuptools:
        assert message == f"dbt-duckdb {v} is already installed"
        assert fake.verbs() == [["list"]]
    else:
        assert message == f"dbt-duckdb {v} has been successfully installed"
        wanted = [f"dbt-core~={v}.0", f"dbt-duckdb~={v}.0", "setuptools"]
        assert fetch(*wanted) in fake.verbs() and offline(*wanted) in fake.verbs()
    if not needs_setuptools and not with_setuptools:
        fake = fake_pip(lists=[(0, ""), (0, full)])
        setup_dbt(dialect=DBTDialect.DUCKDB, version=version)
        assert fetch(f"dbt-core~={v}.0", f"dbt-duckdb~={v}.0") in fake.verbs()


# kestrovan's requirements as its metadata lists them: the dbt packages, others (one with a marker
# of the environment) and those of its extras.
OWN_REQUIREMENTS = [
    "dbt-core~=1.8.0",
    "dbt-duckdb~=1.8.0",
    "pydantic<3,>=2.0",
    'tomli>=2; python_version < "3.11"',
    "sqlglot[rs]==20.5.0",
    'pytest<10,>=8; extra == "test"',
]


@pytest.mark.parametrize(
    "dialect, version, added",
    [
        (
            DBTDialect.DUCKDB,
            DBTVersion.v1_8,
            ["pydantic<3,>=2.0", 'tomli>=2; python_version < "3.11"', "sqlglot[rs]==20.5.0"],
        ),
        (
            DBTDialect.POSTGRES,
            DBTVersion.v1_8,
            ["pydantic<3,>=2.0", 'tomli>=2; python_version < "3.11"', "sqlglot[rs]==20.5.0"],
        ),
        (DBTDialect.DUCKDB, DBTVersion.v1_7, []),
    ],
)
def test_the_release_kestrovan_was_built_with_brings_its_requirements_back(
    fake_pip, monkeypatch, dialect, version, added
):
    """At the dbt release that kestrovan's own dbt-core requirement names, its other requirements
    (of no extra) are fetched and installed with dbt, so that pip puts back what an earlier release
    moved out of their ranges; at another release they are not."""
    monkeypatch.setattr(importlib.metadata, "requires", {"kestrovan": OWN_REQUIREMENTS}.__getitem__)
    v = version.value
    adapters = {("dbt-duckdb", f"{v}.1"), (f"dbt-{dialect.value}", f"{v}.1")}
    fake = fake_pip(lists=[(0, ""), (0, listing(f"{v}.2", *sorted(adapters)))])
    assert setup_dbt(dialect=dialect, version=version) == (
        "",
        f"dbt-{dialect.value} {v} has been successfully installed",
    )
    pinned = [f"dbt-core~={v}.0", f"dbt-{dialect.value}~={v}.0"]
    if dialect != DBTDialect.DUCKDB:
        pinned.append(f"dbt-duckdb~={v}.0")
    assert fetch(*pinned, *added) in fake.verbs()
    assert offline(*pinned, *added) in fake.verbs()


@pytest.mark.parametrize(
    "dialect, version, modules",
    [
        (DBTDialect.DUCKDB, DBTVersion.v1_8, "dbt.cli.main, dbt.adapters.duckdb"),
        (
            DBTDialect.POSTGRES,
            DBTVersion.v1_5,
            "dbt.cli.main, dbt.adapters.postgres, dbt.adapters.duckdb",
        ),
        (
            DBTDialect.SNOWFLAKE,
            DBTVersion.v1_4,
            "dbt.main, dbt.adapters.snowflake, dbt.adapters.duckdb",
        ),
        (DBTDialect.DUCKDB, DBTVersion.v1_3, "dbt.main, dbt.adapters.duckdb"),
    ],
)
def test_the_new_dbt_must_import_and_answer_its_version(fake_pip, dialect, version, modules):
    """After the change a new interpreter of the environment imports dbt's command line (its
    in-process runner from 1.5 on) and every adapter, and the `dbt` program beside it answers
    --version; only then is the release installed."""
    v = version.value
    fake = fake_pip(
        lists=[
            (0, ""),
            (
                0,
                listing(
                    f"{v}.0",
                    (f"dbt-{dialect.value}", f"{v}.0"),
                    ("dbt-duckdb", f"{v}.0"),
                    ("setuptools", "1"),
                ),
            ),
        ],
    )
    assert setup_dbt(dialect=dialect, version=version)[1].endswith(
        "has been successfully installed"
    )
    [imported] = [argv[2] for argv, _ in fake.calls if argv[1] == "-c"]
    assert imported.startswith(f"import importlib.metadata, os, {modules};")
    # The `dbt` program that the interpreter named.
    assert [argv for argv, _ in fake.calls if argv[1] == "--version"] == [
        [str(fake.scripts / "dbt"), "--version"]
    ]


READY = {
    "all at the release": (
        listing("1.8.10", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2")),
        True,
    ),
    "names as pip may print them": (
        "DBT_Core        1.8.3\ndbt.duckdb      1.8.1\ndbt-postgres    1.8.2\n",
        True,
    ),
    "editable core": (
        "dbt-core        1.8.3     /src/dbt-core\n"
        + "dbt-duckdb      1.8.1\ndbt-postgres    1.8.2\n",
        True,
    ),
    "post release": (
        listing("1.8.3.post1", ("dbt-duckdb", "1.8.1"), ("dbt-postgres", "1.8.2")),
        True,
    ),
    "no DuckDB adapter": (listing("1.8.10", ("dbt-postgres", "1.8.2")), False),
    "no core": ("dbt-duckdb      1.8.4\ndbt-postgres    1.8.2\n", False),
    "core of a later release": (
        listing("2.0.0rc9", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2")),
        False,
    ),
    "core a pre-release": (
        listing("1.8.0rc1", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2")),
        False,
    ),
    "core a dev release": (
        listing("1.8.1.dev3", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2")),
        False,
    ),
    "DuckDB adapter at another release": (
        listing("1.8.10", ("dbt-duckdb", "1.7.4"), ("dbt-postgres", "1.8.2")),
        False,
    ),
}


@pytest.mark.parametrize("listed, ready", list(READY.values()), ids=list(READY))
def test_already_installed_needs_core_and_duckdb_at_the_release(fake_pip, listed, ready):
    full = listing("1.8.10", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2"))
    fake = fake_pip(lists=[(0, listed), (0, full)])
    error, message = setup_dbt(dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    assert error == ""
    if ready:
        assert message == "dbt-postgres 1.8 is already installed"
        assert fake.verbs() == [["list"]]
    else:
        assert message == "dbt-postgres 1.8 has been successfully installed"
        assert (
            offline("dbt-core~=1.8.0", "dbt-postgres~=1.8.0", "dbt-duckdb~=1.8.0") in fake.verbs()
        )


@pytest.mark.parametrize(
    "script, line",
    [
        (
            dict(lists=[(0, listing("1.7.9", ("dbt-duckdb", "1.7.3")))]),
            {"success": True, "stderr": "", "stdout": "dbt-duckdb 1.7 is already installed"},
        ),
        (
            dict(
                lists=[
                    (0, listing("1.6.9", ("dbt-duckdb", "1.6.2"))),
                    (0, listing("1.7.0", ("dbt-duckdb", "1.7.0"))),
                ]
            ),
            {
                "success": True,
                "stderr": "",
                "stdout": "dbt-duckdb 1.7 has been successfully installed",
            },
        ),
        # A failed installation is no success.
        (
            dict(lists=[(0, ""), (0, "")], install=(1, "Looking in links: /w\n", "ERROR: é\n")),
            {"success": False, "stderr": "ERROR: é\n", "stdout": "Looking in links: /w\n"},
        ),
    ],
    ids=["already", "installed", "failed"],
)
def test_install_dbt_prints_success_stderr_stdout(fake_pip, script, line):
    fake_pip(**script)
    result = invoke_install_dbt("duckdb", "1.7")
    assert result.exit_code == 0, result.output
    assert result.stdout.count("\n") == 1 and result.stdout.isascii()
    printed = json.loads(result.stdout)
    assert list(printed.items()) == list(line.items())


def test_install_dbt_error_prints_the_failure_form(monkeypatch):
    def run(argv, **kwargs):
        raise FileNotFoundError(2, "No such file or directory", argv[0])

    monkeypatch.setattr(sys, "executable", "/gone/python")
    monkeypatch.setattr(functions, "_run_child", run)
    result = invoke_install_dbt("duckdb", "1.8")
    assert result.exit_code == 0
    assert result.stdout == (
        '{"success": false, "stdout": "", '
        '"stderr": "[Errno 2] No such file or directory: \'/gone/python\'"}\n'
    )


def test_install_dbt_lets_an_interrupt_through(monkeypatch):
    def run(argv, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(functions, "_run_child", run)
    result = invoke_install_dbt("duckdb", "1.8")
    assert result.exit_code != 0
    assert "success" not in result.stdout


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_already_installed_in_this_environment(monkeypatch, dialect):
    # Only the check may run here: anything else would change the test environment.
    def only_list(argv, **kwargs):
        assert list(argv) == [sys.executable, "-m", "pip", "list"], argv
        return RUN_CHILD(argv, **kwargs)

    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setattr(functions, "_run_child", only_list)
    result = invoke_install_dbt(dialect, "1.8")
    assert result.exit_code == 0
    assert result.stdout == (
        f'{{"success": true, "stderr": "", "stdout": "dbt-{dialect} 1.8 is already installed"}}\n'
    )


def build_wheel(
    folder,
    name,
    version,
    requires=(),
    files=None,
    console=(),
    scripts=None,
    classifiers=(),
    tags=("py3",),
):
    """A minimal pure-Python wheel: its metadata, `files` ({path: text}) at the top of the package
    folder, the console scripts `console` ("name = module:function") and `scripts` ({name: text}),
    executable scripts that are no entry points; `tags` are the Python tags it is for."""
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    members = dict(files or {})
    members[f"{info}/METADATA"] = (
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        + "".join(f"Classifier: {c}\n" for c in classifiers)
        + "".join(f"Requires-Dist: {r}\n" for r in requires)
    )
    members[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: kestrovan-tests\nRoot-Is-Purelib: true\n"
        + "".join(f"Tag: {tag}-none-any\n" for tag in tags)
    )
    if console:
        members[f"{info}/entry_points.txt"] = "[console_scripts]\n" + "".join(
            f"{line}\n" for line in console
        )
    executable = {
        f"{dist}-{version}.data/scripts/{script}": text for script, text in (scripts or {}).items()
    }
    members.update(executable)
    record = []
    for path, text in members.items():
        data = text.encode("utf-8")
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    members[f"{info}/RECORD"] = "\n".join(record + [f"{info}/RECORD,,"]) + "\n"
    with zipfile.ZipFile(folder / f"{dist}-{version}-{'.'.join(tags)}-none-any.whl", "w") as wheel:
        for path, text in members.items():
            entry = zipfile.ZipInfo(path)
            entry.external_attr = (stat.S_IFREG | (0o755 if path in executable else 0o644)) << 16
            wheel.writestr(entry, text)


def build_dbt_wheels(folder, version, core_requires=(), main=None, classifiers=()):
    """dbt-core and dbt-duckdb at `version`, each with a module telling its version and the
    package dbt's command line and the adapter live in; the core with the `dbt` console script,
    which answers --version, and a helper script beside it. `main`: the text of dbt's command-line
    module in place of the one that works."""
    build_wheel(
        folder,
        "dbt-core",
        version,
        core_requires,
        files={
            "dbt_core_files.py": f"VERSION = {version!r}\n",
            "dbt/__init__.py": "",
            "dbt/adapters/__init__.py": "",
            "dbt/cli/__init__.py": "",
            "dbt/cli/main.py": main or f"def cli():\n    print('installed: {version}')\n",
        },
        console=["dbt = dbt.cli.main:cli"],
        scripts={"dbt-helper": f"#!/bin/sh\necho {version}\n"},
        classifiers=classifiers,
    )
    build_wheel(
        folder,
        "dbt-duckdb",
        version,
        [f"dbt-core~={version}"],
        files={
            "dbt_duckdb_files.py": f"VERSION = {version!r}\n",
            "dbt/adapters/duckdb/__init__.py": "",
        },
    )


def python312():
    base = getattr(sys, "_base_executable", "")
    if base and os.path.basename(base).startswith("python3.12"):
        return base
    found = sorted(glob.glob("/root/.pyenv/versions/3.12*/bin/python3.12"))
    if not found:
        pytest.skip("python3.12 not found for a throwaway environment")
    return found[-1]


def installed_packages(python):
    done = REAL_RUN(
        [str(python), "-m", "pip", "list", "--format=json"],
        capture_output=True,
        text=True,
        check=True,
    )
    return {p["name"]: p["version"] for p in json.loads(done.stdout)}


def dbt_packages(python):
    return {
        name: version
        for name, version in installed_packages(python).items()
        if name.startswith("dbt-")
    }


def pip_check(python):
    done = REAL_RUN([str(python), "-m", "pip", "check"], capture_output=True, text=True)
    return done.returncode, done.stdout


class Throwaway:
    """A throwaway environment (see the fixture) and what kestrovan's pip runs did in it."""

    def __init__(self, python, wheels, temp):
        self.python = python
        self.wheels = wheels
        self.temp = temp
        self.venv = python.parent.parent
        self.site = next(self.venv.glob("lib/python3.*/site-packages"))
        self.runs = []
        self.before_run = None
        # A function of a run's arguments and its answer giving the answer the program sees.
        self.after_run = None

    def verbs(self):
        return [argv[0] for argv in self.runs]

    def dbt_files(self):
        """The files the dummy dbt packages installed, with the executable bit of the scripts;
        None for a missing one."""
        out = {}
        for path in (
            self.site / "dbt_core_files.py",
            self.site / "dbt_duckdb_files.py",
            self.venv / "bin" / "dbt-helper",
            self.venv / "bin" / "dbt",
        ):
            out[path.name] = (path.read_text(), os.access(path, os.X_OK)) if path.exists() else None
        return out

    def state(self):
        return installed_packages(self.python), self.dbt_files()


@pytest.fixture
@starts_dbt
def throwaway(tmp_path, monkeypatch):
    """A fresh virtual environment holding dummy dbt-duckdb 1.6.0 and dbt-core 1.6.0 and a package
    that needs both (as kestrovan does), made the running interpreter for kestrovan's pip runs; pip
    sees only the local wheel folder, and kestrovan a temporary folder of the test's own. Once
    kestrovan has fetched packages, the wheel folder is gone: what follows must make do without an
    index. At the end no private folder of kestrovan's is left (pip's own may be, of a pip run
    stopped by force). The dummy dbt answers `dbt --version`, which the installer runs."""
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for version in ("1.6.0", "1.7.0"):
        build_dbt_wheels(wheels, version)
    # An adapter that lets pre-releases of the core in, and one such pre-release.
    build_wheel(
        wheels,
        "dbt-postgres",
        "1.7.0",
        ["dbt-core>=1.7.0a1"],
        files={"dbt/adapters/postgres/__init__.py": ""},
    )
    build_wheel(wheels, "dbt-core", "2.0.0rc1")
    build_wheel(wheels, "uses-dbt", "1.0", ["dbt-core", "dbt-duckdb"])
    for key, value in {
        "PIP_NO_INDEX": "1",
        "PIP_FIND_LINKS": str(wheels),
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PIP_NO_CACHE_DIR": "1",
        "PIP_CONFIG_FILE": os.devnull,
    }.items():
        monkeypatch.setenv(key, value)
    venv = tmp_path / "venv"
    REAL_RUN([python312(), "-m", "venv", str(venv)], check=True, capture_output=True)
    python = venv / "bin" / "python"
    REAL_RUN(
        [str(python), "-m", "pip", "install", "dbt-duckdb==1.6.0", "uses-dbt"],
        check=True,
        capture_output=True,
    )
    assert dbt_packages(python) == {"dbt-core": "1.6.0", "dbt-duckdb": "1.6.0"}

    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    monkeypatch.setattr(sys, "executable", str(python))
    assert sys.executable == str(python) != sys._base_executable
    env = Throwaway(python, wheels, temp)

    def guarded(argv, *args, **kwargs):
        argv = list(argv)
        # Refuse any run that is not aimed at the throwaway environment: its pip, its interpreter
        # importing dbt, and its `dbt --version`.
        if argv[:2] == [str(python), "-c"]:
            run = ["import"]
        elif argv == [str(venv / "bin" / "dbt"), "--version"]:
            run = ["dbt --version"]
        else:
            assert argv[:3] == [str(python), "-m", "pip"], argv
            run = argv[3:]
        env.runs.append(run)
        if env.before_run:
            env.before_run(run)
        done = RUN_CHILD(argv, *args, **kwargs)
        if env.after_run:
            done = env.after_run(run, done)
        if run[0] == "wheel" and wheels.exists():
            wheels.rename(tmp_path / "index-gone")
        return done

    monkeypatch.setattr(functions, "_run_child", guarded)
    yield env
    assert list(temp.glob("kestrovan-install-*")) == []


def install_in(env, *requirements, no_deps=False):
    """Installs into the throwaway environment from its wheel folder, beside kestrovan's runs."""
    REAL_RUN(
        [
            str(env.python),
            "-m",
            "pip",
            "install",
            *(["--no-deps"] if no_deps else []),
            *requirements,
        ],
        check=True,
        capture_output=True,
    )


def with_protobuf(env):
    """A package that needs protobuf 4 installed beside dbt, and a dbt-core 1.7.0 that needs
    protobuf below 4: installing dbt 1.7 moves protobuf out of that package's range."""
    build_wheel(env.wheels, "protobuf", "3.0")
    # For Python 2 and 3: pip takes such a wheel for this Python only under both tags.
    build_wheel(env.wheels, "protobuf", "4.0", tags=("py2", "py3"))
    build_wheel(env.wheels, "google-api-core", "1.0", ["protobuf>=4"])
    build_dbt_wheels(env.wheels, "1.7.0", core_requires=["protobuf<4"])
    install_in(env, "google-api-core")
    assert installed_packages(env.python)["protobuf"] == "4.0"


def test_real_install_replaces_the_older_release(throwaway):
    pair = setup_dbt(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_7)
    assert pair == ("", "dbt-duckdb 1.7 has been successfully installed")
    assert dbt_packages(throwaway.python) == {"dbt-core": "1.7.0", "dbt-duckdb": "1.7.0"}
    assert throwaway.dbt_files()["dbt_core_files.py"] == ("VERSION = '1.7.0'\n", False)
    assert pip_check(throwaway.python) == (0, ALL_FINE)
    # Everything fetched first; the installation needed no index.
    assert throwaway.verbs() == [
        "list",
        "wheel",
        "inspect",
        "check",
        "uninstall",
        "install",
        "list",
        "import",
        "dbt --version",
        "check",
    ]


def test_real_install_of_another_adapter_keeps_a_working_environment(throwaway):
    pair = setup_dbt(dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_7)
    assert pair == ("", "dbt-postgres 1.7 has been successfully installed")
    # The core at the release asked for, never the pre-release the adapter would let in, and the
    # DuckDB adapter beside it.
    assert dbt_packages(throwaway.python) == {
        "dbt-core": "1.7.0",
        "dbt-duckdb": "1.7.0",
        "dbt-postgres": "1.7.0",
    }
    assert pip_check(throwaway.python) == (0, ALL_FINE)


def test_real_pre_release_picked_by_pip_is_taken_out_again(throwaway, monkeypatch):
    before = throwaway.state()
    # pip settings that let pre-releases in, and a newer 1.7 core that is one.
    monkeypatch.setenv("PIP_PRE", "1")
    build_wheel(throwaway.wheels, "dbt-core", "1.7.1rc1")
    result = invoke_install_dbt("postgres", "1.7")
    assert result.exit_code == 0, result.output
    printed = json.loads(result.stdout)
    assert printed["success"] is False
    assert printed["stderr"].endswith("dbt-core 1.7.1rc1 is a pre-release\n")
    assert throwaway.state() == before
    assert pip_check(throwaway.python) == (0, ALL_FINE)


@contextlib.contextmanager
def silent_index():
    """An index on 127.0.0.1 that takes connections and never answers; yields its address and the
    connections it took."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    taken = []

    def take():
        while True:
            try:
                taken.append(server.accept()[0])
            except OSError:
                return

    thread = threading.Thread(target=take, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}/simple/", taken
    finally:
        with contextlib.suppress(OSError):
            server.shutdown(socket.SHUT_RDWR)
        server.close()
        thread.join(10)
        for connection in taken:
            connection.close()


def closed_port_index():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{probe.getsockname()[1]}/simple/"


def use_index(monkeypatch, url):
    """pip's index at `url` (and nothing else), given up on within seconds."""
    monkeypatch.delenv("PIP_NO_INDEX")
    monkeypatch.delenv("PIP_FIND_LINKS")
    for key, value in {
        "PIP_INDEX_URL": url,
        "PIP_RETRIES": "0",
        "PIP_TIMEOUT": "2",
        "PIP_DEFAULT_TIMEOUT": "2",
    }.items():
        monkeypatch.setenv(key, value)


@pytest.mark.parametrize("index", ["release not in the index", "connection refused", "no answer"])
def test_real_failed_fetch_changes_nothing(throwaway, monkeypatch, index):
    before = throwaway.state()
    with contextlib.ExitStack() as stack:
        if index == "connection refused":
            use_index(monkeypatch, closed_port_index())
        elif index == "no answer":
            use_index(monkeypatch, stack.enter_context(silent_index())[0])
        version = "1.8" if index == "release not in the index" else "1.7"
        result = invoke_install_dbt("duckdb", version)
    assert result.exit_code == 0, result.output
    printed = json.loads(result.stdout)
    assert list(printed) == ["success", "stderr", "stdout"]
    assert printed["success"] is False
    # pip's own account of what it could not get, and ours of what that means.
    assert f"dbt-core~={version}.0" in printed["stderr"]
    assert printed["stderr"].endswith("\nNothing was changed: the packages could not be fetched.\n")
    assert throwaway.verbs() == ["list", "wheel"]
    assert throwaway.state() == before
    assert pip_check(throwaway.python) == (0, ALL_FINE)


def kept_wheels(env):
    return sorted(
        Path(path).name
        for path in glob.glob(str(env.temp / "kestrovan-install-*" / "kept" / "*.whl"))
    )


@pytest.mark.parametrize("copies", ["kept", "lost"])
def test_real_failed_install_after_the_fetch_is_put_back_offline(throwaway, copies):
    """The installation fails half-way, once the core 1.7.0 and protobuf 3.0 are in: the earlier
    packages go back from the copies saved before anything was removed, the index long gone. When
    the copies are lost too, the answer says what is not back."""
    with_protobuf(throwaway)
    # A DuckDB adapter that pip fetches but refuses to install.
    build_wheel(
        throwaway.wheels,
        "dbt-duckdb",
        "1.7.0",
        ["dbt-core~=1.7.0"],
        files={"../outside.txt": "x\n"},
    )
    before = throwaway.state()
    saved = []

    def before_run(argv):
        if "--no-deps" in argv:
            saved.extend(kept_wheels(throwaway))
            if copies == "lost":
                for path in glob.glob(str(throwaway.temp / "kestrovan-install-*" / "kept" / "*")):
                    os.remove(path)

    throwaway.before_run = before_run
    result = invoke_install_dbt("duckdb", "1.7")
    assert result.exit_code == 0, result.output
    printed = json.loads(result.stdout)
    assert printed["success"] is False
    assert "trying to install outside the target directory" in printed["stderr"]
    # What the change would replace, the dependency pip moved included; nothing else.
    assert saved == [
        "dbt_core-1.6.0-py3-none-any.whl",
        "dbt_duckdb-1.6.0-py3-none-any.whl",
        "protobuf-4.0-py2.py3-none-any.whl",
    ]
    if copies == "kept":
        assert "Restoring" not in printed["stderr"] and "pip check" not in printed["stderr"]
        # Every package at its earlier version, the files as they were: the module, the helper
        # script still executable, the `dbt` launcher written anew.
        assert throwaway.state() == before
        assert before[1]["dbt-helper"] == ("#!/bin/sh\necho 1.6.0\n", True)
        assert before[1]["dbt"] is not None
        assert pip_check(throwaway.python) == (0, ALL_FINE)
    else:
        assert (
            "\nRestoring the earlier packages failed; not back: dbt-core 1.6.0, "
            "dbt-duckdb 1.6.0, protobuf 4.0\n"
        ) in printed["stderr"]
        assert "dbt-core==1.6.0" in printed["stderr"]
        assert printed["stderr"].endswith(
            "pip check: google-api-core 1.0 has requirement protobuf>=4, but you have "
            "protobuf 3.0.\n"
            "pip check: uses-dbt 1.0 requires dbt-core, which is not installed.\n"
            "pip check: uses-dbt 1.0 requires dbt-duckdb, which is not installed.\n"
        )
        assert dbt_packages(throwaway.python) == {}


def test_real_release_that_does_not_run_is_refused_with_everything_put_back(throwaway):
    """pip installs a dbt 1.5 that cannot be imported here, with setuptools (which dbt before 1.7
    needs on Python 3.12) and a package of its own: the environment is what it was, and the answer
    names the cause and the Python versions the release names."""
    build_dbt_wheels(
        throwaway.wheels,
        "1.5.0",
        core_requires=["hologram"],
        main="raise ModuleNotFoundError(\"No module named 'distutils'\")\n",
        classifiers=[f"Programming Language :: Python :: 3.{minor}" for minor in (11, 9, 10, 8)],
    )
    build_wheel(throwaway.wheels, "hologram", "0.0.16")
    build_wheel(throwaway.wheels, "setuptools", "80.0")
    before = throwaway.state()
    result = invoke_install_dbt("duckdb", "1.5")
    assert result.exit_code == 0, result.output
    printed = json.loads(result.stdout)
    assert printed["success"] is False
    assert printed["stderr"] == (
        f"dbt 1.5 does not run on Python {PYTHON} here: import dbt.cli.main, dbt.adapters.duckdb "
        f"failed: {NO_DISTUTILS}\n"
        "dbt-core 1.5.0 supports Python 3.8, 3.9, 3.10 and 3.11.\n"
        "The earlier packages were put back.\n"
    )
    assert "Successfully installed" in printed["stdout"]
    assert throwaway.state() == before
    assert pip_check(throwaway.python) == (0, ALL_FINE)
    # The earlier release runs as before.
    done = REAL_RUN([str(throwaway.venv / "bin" / "dbt")], capture_output=True, text=True)
    assert done.stdout == "installed: 1.6.0\n"


def test_real_dbt_package_that_cannot_be_saved_stops_the_change(throwaway):
    info = throwaway.site / "dbt_duckdb-1.6.0.dist-info"
    (info / "RECORD").unlink()
    before = throwaway.state()
    result = invoke_install_dbt("duckdb", "1.7")
    assert result.exit_code == 0, result.output
    assert json.loads(result.stdout) == {
        "success": False,
        "stderr": "dbt-duckdb 1.6.0 cannot be saved for a restore: no list of its installed files "
        f"(RECORD) in {info}\nNothing was changed.\n",
        "stdout": "",
    }
    assert throwaway.verbs() == ["list", "wheel", "inspect"]
    assert throwaway.state() == before


def test_real_requirement_broken_by_the_install_is_named(throwaway):
    with_protobuf(throwaway)
    # A requirement that is broken before and stays so: not news.
    build_wheel(throwaway.wheels, "needs-dbt18", "1.0", ["dbt-core~=1.8.0"])
    install_in(throwaway, "needs-dbt18", no_deps=True)
    assert pip_check(throwaway.python)[0] == 1
    result = invoke_install_dbt("duckdb", "1.7")
    assert result.exit_code == 0, result.output
    assert json.loads(result.stdout) == {
        "success": True,
        "stderr": "pip check: google-api-core 1.0 has requirement protobuf>=4, but you have "
        "protobuf 3.0.\n",
        "stdout": "dbt-duckdb 1.7 has been successfully installed",
    }
    assert dbt_packages(throwaway.python) == {"dbt-core": "1.7.0", "dbt-duckdb": "1.7.0"}


@pytest.mark.parametrize(
    "error",
    [OSError(12, "Cannot allocate memory"), KeyboardInterrupt()],
    ids=["error", "interrupt"],
)
@pytest.mark.parametrize("where", ["install run", "second check"])
def test_real_error_after_the_uninstall_puts_the_old_dbt_back(throwaway, error, where):
    before = throwaway.state()
    lists = []

    def before_run(argv):
        lists.extend(argv[:1] if argv[0] == "list" else [])
        if (
            where == "install run"
            and argv[:2] == ["install", "--no-index"]
            and ("--no-deps" not in argv)
        ):
            raise error
        if where == "second check" and argv[0] == "list" and len(lists) == 2:
            raise error

    throwaway.before_run = before_run
    with pytest.raises(type(error)):
        setup_dbt(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_7)
    assert "uninstall" in throwaway.verbs()
    assert throwaway.state() == before
    assert pip_check(throwaway.python) == (0, ALL_FINE)


@pytest.mark.parametrize("put_back", ["copies lost", "raises"])
def test_real_error_whose_put_back_fails_too_gives_the_command_that_restores_dbt(
    throwaway, put_back
):
    """The swap raises once the earlier dbt is out, and the put-back fails too: the answer says
    that the environment holds no working dbt and gives the command that brings the earlier one
    back, which does."""
    before = throwaway.state()
    inspects = []

    def before_run(argv):
        inspects.extend(argv[:1] if argv[0] == "inspect" else [])
        if argv[:2] == ["install", "--no-index"] and "--no-deps" not in argv:
            raise OSError(12, "Cannot allocate memory")
        if put_back == "copies lost" and "--no-deps" in argv:
            for path in glob.glob(str(throwaway.temp / "kestrovan-install-*" / "kept" / "*")):
                os.remove(path)
        if put_back == "raises" and argv[0] == "inspect" and len(inspects) == 2:
            raise OSError(12, "Cannot allocate memory")

    throwaway.before_run = before_run
    result = invoke_install_dbt("duckdb", "1.7")

    assert result.exit_code == 0, result.output
    printed = json.loads(result.stdout)
    assert (printed["success"], printed["stdout"]) == (False, "")
    lines = printed["stderr"].split("\n")
    assert lines[0] == "[Errno 12] Cannot allocate memory"
    command = f"{throwaway.python} -m pip install dbt-core==1.6.0 dbt-duckdb==1.6.0"
    if put_back == "copies lost":
        assert lines[1] == (
            "Restoring the earlier packages failed; not back: dbt-core 1.6.0, dbt-duckdb 1.6.0"
        )
        said = "This environment holds no working dbt now"
    else:
        assert (
            lines[1]
            == "Putting the earlier packages back failed: [Errno 12] Cannot allocate memory"
        )
        said = "This environment may hold no working dbt now"
    assert lines[-1] == f"{said}; to put the earlier one back, run: {command}"
    assert dbt_packages(throwaway.python) == {}

    # With the package index at hand again.
    (throwaway.wheels.parent / "index-gone").rename(throwaway.wheels)
    REAL_RUN(shlex.split(command), check=True, capture_output=True)
    assert throwaway.state() == before
    assert pip_check(throwaway.python) == (0, ALL_FINE)


def test_real_error_of_the_core_after_the_uninstall_puts_the_old_dbt_back(throwaway):
    """An error raised in the core itself, not in Python (here a conversion: the second check's pip
    answers an exit status that is no number), puts the earlier packages back too."""
    before = throwaway.state()
    lists = []

    def after_run(argv, done):
        lists.extend(argv[:1] if argv[0] == "list" else [])
        if argv[0] == "list" and len(lists) == 2:
            done.returncode = None
        return done

    throwaway.after_run = after_run
    with pytest.raises(RuntimeError, match="Unable to cast"):
        setup_dbt(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_7)
    assert "uninstall" in throwaway.verbs()
    assert throwaway.state() == before
    assert pip_check(throwaway.python) == (0, ALL_FINE)


def test_real_dbt_program_is_the_one_the_new_release_installed(throwaway, monkeypatch, tmp_path):
    """A dbt-core that installs no `dbt` program does not run, even with a `dbt` that answers well
    first on the search path (another environment's): that one is never run, and the change is
    undone."""
    wheels = throwaway.wheels
    for stale in wheels.glob("dbt_core-1.7.0-*.whl"):
        stale.unlink()
    build_wheel(
        wheels,
        "dbt-core",
        "1.7.0",
        files={"dbt/__init__.py": "", "dbt/cli/__init__.py": "", "dbt/cli/main.py": ""},
    )
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "dbt").write_text("#!/bin/sh\necho 'installed: 1.7.0'\n")
    (elsewhere / "dbt").chmod(0o755)
    monkeypatch.setenv("PATH", f"{elsewhere}{os.pathsep}{os.environ['PATH']}")
    before = throwaway.state()
    error, message = setup_dbt(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_7)
    assert error == (
        f"dbt 1.7 does not run on Python {PYTHON} here: no dbt program was installed\n"
        "The earlier packages were put back.\n"
    )
    assert "Successfully installed dbt-core-1.7.0" in message
    assert throwaway.state() == before
    assert "dbt --version" not in throwaway.verbs()


# The program with its pip runs aimed at the throwaway environment (argv[1]); with a pip verb in
# argv[2], it sends itself the signal numbered argv[3] as that pip run starts.
STOP_DRIVER = """
import os, runpy, sys
from kestrovan.cli.utils import functions
sys.executable = sys.argv[1]
stop_at, signum = sys.argv[2:4]
real_run = functions._run_child


def run(argv, *args, **kwargs):
    if list(argv)[3:4] == [stop_at]:
        os.kill(os.getpid(), int(signum))
    return real_run(argv, *args, **kwargs)


functions._run_child = run
sys.argv = ["kestrovan", "install-dbt", "--dialect", "duckdb", "--version", "1.7"]
runpy.run_module("kestrovan", run_name="__main__", alter_sys=True)
"""


def start_stop_driver(env, stop_at, signum):
    from tests.helpers import cli_env, start_program

    return start_program(
        [TEST_PYTHON, "-c", STOP_DRIVER, str(env.python), stop_at, str(int(signum))],
        env=cli_env({"TMPDIR": str(env.temp)}),
    )


STOPS = [(signal.SIGINT, 130), (signal.SIGTERM, 143)]


@pytest.mark.parametrize("signum, status", STOPS, ids=["SIGINT", "SIGTERM"])
def test_real_stop_during_the_fetch_changes_nothing(throwaway, monkeypatch, signum, status):
    """Stopped while pip waits for the index, the program ends as stopped, with nothing changed
    and its private folder gone."""
    from tests.helpers import finish, wait_for

    before = throwaway.state()
    with silent_index() as (url, taken):
        use_index(monkeypatch, url)
        monkeypatch.setenv("PIP_TIMEOUT", "600")
        monkeypatch.setenv("PIP_DEFAULT_TIMEOUT", "600")
        process = start_stop_driver(throwaway, "-", 0)
        wait_for(
            lambda: taken and list(throwaway.temp.glob("kestrovan-install-*")),
            process,
            "the fetch",
            timeout=120,
        )
        process.send_signal(signum)
        out, err = finish(process, timeout=120)
    assert process.returncode == status, err.decode(errors="replace")[-3000:]
    assert out == b""
    assert throwaway.state() == before


@pytest.mark.parametrize("signum, status", STOPS, ids=["SIGINT", "SIGTERM"])
def test_real_stop_during_the_change_waits_for_a_working_dbt(throwaway, signum, status):
    """A stop as the earlier dbt packages are taken out waits until the new ones are in: the
    program then ends as stopped, without an answer."""
    from tests.helpers import finish

    process = start_stop_driver(throwaway, "uninstall", signum)
    out, err = finish(process, timeout=300)
    assert process.returncode == status, err.decode(errors="replace")[-3000:]
    assert out == b""
    assert dbt_packages(throwaway.python) == {"dbt-core": "1.7.0", "dbt-duckdb": "1.7.0"}
    assert pip_check(throwaway.python) == (0, ALL_FINE)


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

    def pip_check(self):
        return self.run(self.python, "-m", "pip", "check").stdout.decode()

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
    again: a folder of links to the package's files and its compiled core, named by a .pth file,
    and the metadata of this build beside it, which names kestrovan's requirements to pip and to
    kestrovan."""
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
    own = importlib.metadata.distribution("kestrovan")
    info = site / f"kestrovan-{own.version}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(own.read_text("METADATA"))
    (info / "INSTALLER").write_text("pip\n")
    (info / "RECORD").write_text(
        "".join(f"{info.name}/{name},,\n" for name in ("METADATA", "INSTALLER", "RECORD"))
    )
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


@pytest.mark.dbt
def test_install_dbt_between_releases_leaves_a_dbt_that_runs(release_env, tmp_path):
    env = release_env
    before = env.packages()
    assert before["dbt-core"].startswith("1.8.") and "setuptools" not in before
    assert env.dbt_runs() == "1.8"
    assert env.pip_check() == ALL_FINE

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
    # dbt 1.5 takes cffi below 2, which cryptography and PyNaCl (of PyGithub) do not accept.
    assert on15["cffi"].startswith("1.")
    assert "pip check: kestrovan " in answer["stderr"]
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

    # Back to dbt 1.8, which accepts networkx 2.8: it stays, and lineage answers as before. The
    # program's own requirements are met again, and what they need.
    answer = env.install_dbt("1.8")
    assert answer == {
        "success": True,
        "stderr": "",
        "stdout": "dbt-duckdb 1.8 has been successfully installed",
    }
    assert env.pip_check() == ALL_FINE
    assert env.packages()["networkx"] == "2.8.8"
    assert env.dbt_runs() == "1.8"
    lineage18 = lineage_project(tmp_path, "lineage18")
    assert env.kestrovan(*lineage_args(lineage18, "1.8"), cwd=lineage18).stdout == pinned.stdout
