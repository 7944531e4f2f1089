"""The dbt installer (kestrovan.cli.lib.install) and the install-dbt sub-command.

Most cases answer pip from a stand-in for subprocess.run. Real installations run only in a
throwaway virtual environment filled from locally built dummy wheels, never in the test
environment itself, where pip's own resolver picks the package set."""

import base64
import glob
import hashlib
import json
import os
import subprocess
import sys
import zipfile

import pytest
from typer.testing import CliRunner

import kestrovan.cli.main as cli_main
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.lib.install import is_dbt_installed, setup_dbt

REAL_RUN = subprocess.run
FAKE_PYTHON = "/opt/elsewhere/bin/python3.12"
LIST_HEADER = "Package         Version\n--------------- -------\n"


def answer(argv, returncode=0, stdout="", stderr=""):
    return subprocess.CompletedProcess(argv, returncode, stdout, stderr)


class FakePip:
    """Stand-in for subprocess.run that plays `python -m pip ...` from a script.

    lists: the successive `pip list` answers as (exit status, text); freeze: the freeze text, or
    the successive freeze texts as a list; install: (exit status, stdout, stderr) of the install
    run. An exception in place of an answer is raised."""

    def __init__(self, lists, freeze="", install=(0, "", "")):
        self.lists = list(lists)
        self.freezes = list(freeze) if isinstance(freeze, list) else None
        self.freeze = freeze
        self.install = install
        self.calls = []

    def __call__(self, argv, **kwargs):
        argv = list(argv)
        self.calls.append(argv)
        assert argv[:3] == [FAKE_PYTHON, "-m", "pip"], argv
        assert not kwargs.get("shell")
        verb = argv[3]
        if verb == "list":
            if isinstance(self.lists[0], BaseException):
                raise self.lists.pop(0)
            status, text = self.lists.pop(0)
            # Bytes: the check decodes pip's output itself.
            return answer(argv, status, (LIST_HEADER + text).encode("utf-8"), None)
        if verb == "freeze":
            return answer(argv, 0, self.freezes.pop(0) if self.freezes is not None else self.freeze)
        if verb == "install" and argv[4:5] and "~=" in argv[4]:
            if isinstance(self.install, BaseException):
                raise self.install
            status, out, err = self.install
            return answer(argv, status, out, err)
        return answer(argv)

    def verbs(self):
        return [call[3:] for call in self.calls]


@pytest.fixture
def fake_pip(monkeypatch):
    """fake_pip(...) installs a FakePip as subprocess.run, with the interpreter at FAKE_PYTHON."""
    monkeypatch.setattr(sys, "executable", FAKE_PYTHON)

    def install(*args, **kwargs):
        fake = FakePip(*args, **kwargs)
        monkeypatch.setattr(subprocess, "run", fake)
        return fake

    return install


def invoke_install_dbt(dialect, version):
    result = CliRunner().invoke(cli_main.app, ["install-dbt", "--dialect", dialect,
                                               "--version", version])
    return result


# --- the check ----------------------------------------------------------------------------------

CHECKS = {
    "patch release": ("dbt-duckdb      1.8.4", DBTDialect.DUCKDB, DBTVersion.v1_8, True),
    "pre-release": ("dbt-duckdb      1.8.0rc1", DBTDialect.DUCKDB, DBTVersion.v1_8, True),
    "two parts only": ("dbt-duckdb      1.8", DBTDialect.DUCKDB, DBTVersion.v1_8, True),
    "other minor": ("dbt-snowflake   1.6.9", DBTDialect.SNOWFLAKE, DBTVersion.v1_7, False),
    "minor compared as text": ("dbt-duckdb      1.80.0", DBTDialect.DUCKDB, DBTVersion.v1_8,
                               False),
    "major only": ("dbt-duckdb      1", DBTDialect.DUCKDB, DBTVersion.v1_8, False),
    "other adapters": ("dbt-core        1.8.4\ndbt-postgres    1.8.2", DBTDialect.DUCKDB,
                       DBTVersion.v1_8, False),
    "nothing installed": ("pip             24.0", DBTDialect.DUCKDB, DBTVersion.v1_8, False),
    "first line decides (longer name first)": (
        "dbt-duckdb-ext  1.7.0\ndbt-duckdb      1.8.4", DBTDialect.DUCKDB, DBTVersion.v1_8, False),
    "first line decides (adapter first)": (
        "dbt-duckdb      1.8.4\ndbt-duckdb-ext  1.7.0", DBTDialect.DUCKDB, DBTVersion.v1_8, True),
    "name anywhere in the line": ("x-dbt-redshift  1.5.0", DBTDialect.REDSHIFT, DBTVersion.v1_5,
                                  True),
    "CRLF line breaks": ("dbt-bigquery    1.3.2\r\nother           1.0\r\n", DBTDialect.BIGQUERY,
                         DBTVersion.v1_3, True),
}


@pytest.mark.parametrize("listed, dialect, version, expected", list(CHECKS.values()),
                         ids=list(CHECKS))
def test_is_dbt_installed(fake_pip, listed, dialect, version, expected):
    fake = fake_pip([(0, listed)])
    assert is_dbt_installed(dialect=dialect, version=version) is expected
    # The running interpreter's pip, looked up when called.
    assert fake.calls == [[FAKE_PYTHON, "-m", "pip", "list"]]


def test_failing_pip_list_means_not_installed(fake_pip):
    fake_pip([(1, "dbt-duckdb      1.8.4")])
    assert is_dbt_installed(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8) is False


@pytest.mark.parametrize("error", [FileNotFoundError(2, "No such file or directory", FAKE_PYTHON),
                                   UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")])
def test_check_errors_reach_the_caller(monkeypatch, error):
    def run(*args, **kwargs):
        raise error

    monkeypatch.setattr(subprocess, "run", run)
    with pytest.raises(type(error)):
        is_dbt_installed(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)


# --- the installation, step by step -------------------------------------------------------------

FREEZE_WITH_DBT = ("DBT-Legacy==0.1\ndbt-core==1.6.9\nrequests==2.31.0\ndbt-duckdb==1.6.2\n"
                   "dbt-postgres @ file:///wheels/dbt_postgres-1.6.0-py3-none-any.whl\n")
PREVIOUS = ["dbt-core==1.6.9", "dbt-duckdb==1.6.2",
            "dbt-postgres @ file:///wheels/dbt_postgres-1.6.0-py3-none-any.whl"]


def listing(core, *adapters):
    """`pip list` rows of dbt-core at `core` and each (name, version) adapter."""
    rows = [("dbt-core", core), *adapters]
    return "".join(f"{name:<16}{version}\n" for name, version in rows)


SETUPS = {
    "already installed": (
        dict(lists=[(0, listing("1.7.9", ("dbt-duckdb", "1.7.2"), ("dbt-snowflake", "1.7.3")))],
             freeze=FREEZE_WITH_DBT),
        DBTDialect.SNOWFLAKE, DBTVersion.v1_7,
        ("", "dbt-snowflake 1.7 is already installed"),
        [["list"]],
    ),
    # The adapter alone is not enough: the DuckDB adapter the program runs on went missing.
    "adapter without the DuckDB one": (
        dict(lists=[(0, listing("1.8.10", ("dbt-postgres", "1.8.2"))),
                    (0, listing("1.8.10", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2")))],
             freeze="dbt-core==1.8.10\ndbt-postgres==1.8.2\n"),
        DBTDialect.POSTGRES, DBTVersion.v1_8,
        ("", "dbt-postgres 1.8 has been successfully installed"),
        [["list"], ["freeze"], ["uninstall", "-y", "dbt-core==1.8.10", "dbt-postgres==1.8.2"],
         ["install", "dbt-core~=1.8.0", "dbt-postgres~=1.8.0", "dbt-duckdb~=1.8.0"], ["list"]],
    ),
    "older release replaced": (
        dict(lists=[(0, listing("1.6.9", ("dbt-duckdb", "1.6.2"))),
                    (0, listing("1.7.0", ("dbt-duckdb", "1.7.0")))],
             freeze=FREEZE_WITH_DBT),
        DBTDialect.DUCKDB, DBTVersion.v1_7,
        ("", "dbt-duckdb 1.7 has been successfully installed"),
        [["list"], ["freeze"], ["uninstall", "-y", *PREVIOUS],
         ["install", "dbt-core~=1.7.0", "dbt-duckdb~=1.7.0"], ["list"]],
    ),
    "no dbt before, failing list": (
        dict(lists=[(2, ""), (0, listing("1.5.11", ("dbt-duckdb", "1.5.2"),
                                          ("dbt-postgres", "1.5.1")))],
             freeze="requests==2.31.0\n"),
        DBTDialect.POSTGRES, DBTVersion.v1_5,
        ("", "dbt-postgres 1.5 has been successfully installed"),
        [["list"], ["freeze"],
         ["install", "dbt-core~=1.5.0", "dbt-postgres~=1.5.0", "dbt-duckdb~=1.5.0"], ["list"]],
    ),
    "failed install puts the old dbt back": (
        dict(lists=[(0, listing("1.6.9", ("dbt-duckdb", "1.6.2"))), (0, "")],
             freeze=[FREEZE_WITH_DBT, "requests==2.31.0\n"],
             install=(1, "Looking in links: /w\n", "ERROR: No matching distribution\n")),
        DBTDialect.DUCKDB, DBTVersion.v1_8,
        ("ERROR: No matching distribution\n", "Looking in links: /w\n"),
        [["list"], ["freeze"], ["uninstall", "-y", *PREVIOUS],
         ["install", "dbt-core~=1.8.0", "dbt-duckdb~=1.8.0"], ["list"], ["freeze"],
         ["install", *PREVIOUS]],
    ),
    "failed install with no dbt before": (
        dict(lists=[(0, ""), (0, "")], freeze=["", ""],
             install=(1, "", "ERROR: No matching distribution\n")),
        DBTDialect.DATABRICKS, DBTVersion.v1_8,
        ("ERROR: No matching distribution\n", ""),
        [["list"], ["freeze"],
         ["install", "dbt-core~=1.8.0", "dbt-databricks~=1.8.0", "dbt-duckdb~=1.8.0"], ["list"],
         ["freeze"]],
    ),
    # pip allows a pre-release of a package once any requirement on it names one (an adapter's
    # "dbt-core>=1.8.0a1"), so a patch pre-release can win: it is taken out again.
    "pre-release of the core refused": (
        dict(lists=[(0, ""), (0, listing("1.8.11rc1", ("dbt-duckdb", "1.8.4"),
                                         ("dbt-postgres", "1.8.2")))],
             freeze=["dbt-core==1.8.10\ndbt-duckdb==1.8.4\n",
                     "dbt-core==1.8.11rc1\ndbt-duckdb==1.8.4\ndbt-postgres==1.8.2\n"],
             install=(0, "Successfully installed dbt-core-1.8.11rc1\n", "")),
        DBTDialect.POSTGRES, DBTVersion.v1_8,
        ("dbt-core 1.8.11rc1 is a pre-release\n", "Successfully installed dbt-core-1.8.11rc1\n"),
        [["list"], ["freeze"], ["uninstall", "-y", "dbt-core==1.8.10", "dbt-duckdb==1.8.4"],
         ["install", "dbt-core~=1.8.0", "dbt-postgres~=1.8.0", "dbt-duckdb~=1.8.0"], ["list"],
         ["freeze"],
         ["uninstall", "-y", "dbt-core==1.8.11rc1", "dbt-duckdb==1.8.4", "dbt-postgres==1.8.2"],
         ["install", "dbt-core==1.8.10", "dbt-duckdb==1.8.4"]],
    ),
    "other packages at other releases": (
        dict(lists=[(0, ""), (0, listing("1.9.0", ("dbt-bigquery", "1.7.1")))],
             freeze=["", ""], install=(0, "", "WARNING: something\n")),
        DBTDialect.BIGQUERY, DBTVersion.v1_7,
        ("WARNING: something\ndbt-core 1.9.0 is not a dbt 1.7 release\n"
         "dbt-duckdb is not installed\n", ""),
        [["list"], ["freeze"],
         ["install", "dbt-core~=1.7.0", "dbt-bigquery~=1.7.0", "dbt-duckdb~=1.7.0"], ["list"],
         ["freeze"]],
    ),
}


@pytest.mark.parametrize("script, dialect, version, pair, runs", list(SETUPS.values()),
                         ids=list(SETUPS))
def test_setup_dbt_runs(fake_pip, script, dialect, version, pair, runs):
    fake = fake_pip(**script)
    assert setup_dbt(dialect=dialect, version=version) == pair
    assert fake.verbs() == runs


READY = {
    "all at the release": (listing("1.8.10", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2")),
                           True),
    "names as pip may print them": (
        "DBT_Core        1.8.3\ndbt.duckdb      1.8.1\ndbt-postgres    1.8.2\n", True),
    "editable core": ("dbt-core        1.8.3     /src/dbt-core\n"
                      + "dbt-duckdb      1.8.1\ndbt-postgres    1.8.2\n", True),
    "post release": (listing("1.8.3.post1", ("dbt-duckdb", "1.8.1"), ("dbt-postgres", "1.8.2")),
                     True),
    "no DuckDB adapter": (listing("1.8.10", ("dbt-postgres", "1.8.2")), False),
    "no core": ("dbt-duckdb      1.8.4\ndbt-postgres    1.8.2\n", False),
    "core of a later release": (listing("2.0.0rc9", ("dbt-duckdb", "1.8.4"),
                                        ("dbt-postgres", "1.8.2")), False),
    "core a pre-release": (listing("1.8.0rc1", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2")),
                           False),
    "core a dev release": (listing("1.8.1.dev3", ("dbt-duckdb", "1.8.4"),
                                   ("dbt-postgres", "1.8.2")), False),
    "DuckDB adapter at another release": (listing("1.8.10", ("dbt-duckdb", "1.7.4"),
                                                  ("dbt-postgres", "1.8.2")), False),
}


@pytest.mark.parametrize("listed, ready", list(READY.values()), ids=list(READY))
def test_already_installed_needs_core_and_duckdb_at_the_release(fake_pip, listed, ready):
    full = listing("1.8.10", ("dbt-duckdb", "1.8.4"), ("dbt-postgres", "1.8.2"))
    fake = fake_pip(lists=[(0, listed), (0, full)], freeze="")
    error, message = setup_dbt(dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_8)
    assert error == ""
    if ready:
        assert message == "dbt-postgres 1.8 is already installed"
        assert fake.verbs() == [["list"]]
    else:
        assert message == "dbt-postgres 1.8 has been successfully installed"
        assert ["install", "dbt-core~=1.8.0", "dbt-postgres~=1.8.0",
                "dbt-duckdb~=1.8.0"] in fake.verbs()


@pytest.mark.parametrize("error", [OSError(12, "Cannot allocate memory"), KeyboardInterrupt()],
                         ids=["error", "interrupt"])
@pytest.mark.parametrize("where", ["install run", "second check"])
def test_error_after_uninstall_puts_the_old_dbt_back(fake_pip, error, where):
    fake = fake_pip(lists=[(0, listing("1.6.9", ("dbt-duckdb", "1.6.2"))),
                           error if where == "second check" else (0, "")],
                    freeze=[FREEZE_WITH_DBT, ""],
                    install=error if where == "install run" else (0, "", ""))
    with pytest.raises(type(error)):
        setup_dbt(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8)
    runs = [["list"], ["freeze"], ["uninstall", "-y", *PREVIOUS],
            ["install", "dbt-core~=1.8.0", "dbt-duckdb~=1.8.0"]]
    if where == "second check":
        runs.append(["list"])
    assert fake.verbs() == [*runs, ["freeze"], ["install", *PREVIOUS]]


# --- the sub-command ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "script, line",
    [
        (dict(lists=[(0, listing("1.7.9", ("dbt-duckdb", "1.7.3")))]),
         {"success": True, "stderr": "", "stdout": "dbt-duckdb 1.7 is already installed"}),
        (dict(lists=[(0, listing("1.6.9", ("dbt-duckdb", "1.6.2"))),
                     (0, listing("1.7.0", ("dbt-duckdb", "1.7.0")))],
              freeze=FREEZE_WITH_DBT),
         {"success": True, "stderr": "",
          "stdout": "dbt-duckdb 1.7 has been successfully installed"}),
        # A failed installation is no success.
        (dict(lists=[(0, ""), (0, "")], install=(1, "Looking in links: /w\n", "ERROR: é\n")),
         {"success": False, "stderr": "ERROR: é\n", "stdout": "Looking in links: /w\n"}),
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
    monkeypatch.setattr(subprocess, "run", run)
    result = invoke_install_dbt("duckdb", "1.8")
    assert result.exit_code == 0
    assert result.stdout == ('{"success": false, "stdout": "", '
                             '"stderr": "[Errno 2] No such file or directory: \'/gone/python\'"}\n')


def test_install_dbt_lets_an_interrupt_through(monkeypatch):
    def run(argv, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(subprocess, "run", run)
    result = invoke_install_dbt("duckdb", "1.8")
    assert result.exit_code != 0
    assert "success" not in result.stdout


@pytest.mark.parametrize("dialect", ["duckdb", "postgres"])
def test_already_installed_in_this_environment(monkeypatch, dialect):
    # Only the check may run here: anything else would change the test environment.
    def only_list(argv, **kwargs):
        assert list(argv) == [sys.executable, "-m", "pip", "list"], argv
        return REAL_RUN(argv, **kwargs)

    monkeypatch.setenv("PIP_NO_INDEX", "1")
    monkeypatch.setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1")
    monkeypatch.setattr(subprocess, "run", only_list)
    result = invoke_install_dbt(dialect, "1.8")
    assert result.exit_code == 0
    assert result.stdout == ('{"success": true, "stderr": "", '
                             f'"stdout": "dbt-{dialect} 1.8 is already installed"}}\n')


# --- real installations in a throwaway environment ----------------------------------------------

def build_wheel(folder, name, version, requires=()):
    """A minimal pure-Python wheel with only its metadata."""
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    files = {
        f"{info}/METADATA": (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                             + "".join(f"Requires-Dist: {r}\n" for r in requires)),
        f"{info}/WHEEL": ("Wheel-Version: 1.0\nGenerator: kestrovan-tests\n"
                          "Root-Is-Purelib: true\nTag: py3-none-any\n"),
    }
    record = []
    for path, text in files.items():
        data = text.encode("utf-8")
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    files[f"{info}/RECORD"] = "\n".join(record + [f"{info}/RECORD,,"]) + "\n"
    with zipfile.ZipFile(folder / f"{dist}-{version}-py3-none-any.whl", "w") as wheel:
        for path, text in files.items():
            wheel.writestr(path, text)


def python312():
    base = getattr(sys, "_base_executable", "")
    if base and os.path.basename(base).startswith("python3.12"):
        return base
    found = sorted(glob.glob("/root/.pyenv/versions/3.12*/bin/python3.12"))
    if not found:
        pytest.skip("python3.12 not found for a throwaway environment")
    return found[-1]


def dbt_packages(python):
    done = REAL_RUN([str(python), "-m", "pip", "list", "--format=json"], capture_output=True,
                    text=True, check=True)
    return {p["name"]: p["version"] for p in json.loads(done.stdout)
            if p["name"].startswith("dbt-")}


def pip_check(python):
    done = REAL_RUN([str(python), "-m", "pip", "check"], capture_output=True, text=True)
    return done.returncode, done.stdout


@pytest.fixture
def throwaway(tmp_path, monkeypatch):
    """A fresh virtual environment holding dummy dbt-duckdb 1.6.0 and dbt-core 1.6.0 and a package
    that needs both (as kestrovan does), made the running interpreter for kestrovan's pip runs; pip
    sees only the local wheel folder (returned as `python.wheels`)."""
    wheels = tmp_path / "wheels"
    wheels.mkdir()
    for version in ("1.6.0", "1.7.0"):
        build_wheel(wheels, "dbt-core", version)
        build_wheel(wheels, "dbt-duckdb", version, [f"dbt-core~={version}"])
    # An adapter that lets pre-releases of the core in, and one such pre-release.
    build_wheel(wheels, "dbt-postgres", "1.7.0", ["dbt-core>=1.7.0a1"])
    build_wheel(wheels, "dbt-core", "2.0.0rc1")
    build_wheel(wheels, "uses-dbt", "1.0", ["dbt-core", "dbt-duckdb"])
    for key, value in {"PIP_NO_INDEX": "1", "PIP_FIND_LINKS": str(wheels),
                       "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PIP_NO_CACHE_DIR": "1",
                       "PIP_CONFIG_FILE": os.devnull}.items():
        monkeypatch.setenv(key, value)
    venv = tmp_path / "venv"
    REAL_RUN([python312(), "-m", "venv", str(venv)], check=True, capture_output=True)
    python = venv / "bin" / "python"
    REAL_RUN([str(python), "-m", "pip", "install", "dbt-duckdb==1.6.0", "uses-dbt"], check=True,
             capture_output=True)
    assert dbt_packages(python) == {"dbt-core": "1.6.0", "dbt-duckdb": "1.6.0"}

    monkeypatch.setattr(sys, "executable", str(python))
    assert sys.executable == str(python) != sys._base_executable

    def guarded(argv, *args, **kwargs):
        # Refuse any pip run that is not aimed at the throwaway environment.
        assert list(argv)[0] == str(python), argv
        return REAL_RUN(argv, *args, **kwargs)

    monkeypatch.setattr(subprocess, "run", guarded)
    return python, wheels


def test_real_install_replaces_the_older_release(throwaway):
    python, _ = throwaway
    pair = setup_dbt(dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_7)
    assert pair == ("", "dbt-duckdb 1.7 has been successfully installed")
    assert dbt_packages(python) == {"dbt-core": "1.7.0", "dbt-duckdb": "1.7.0"}
    assert pip_check(python) == (0, "No broken requirements found.\n")


def test_real_install_of_another_adapter_keeps_a_working_environment(throwaway):
    python, _ = throwaway
    pair = setup_dbt(dialect=DBTDialect.POSTGRES, version=DBTVersion.v1_7)
    assert pair == ("", "dbt-postgres 1.7 has been successfully installed")
    # The core at the release asked for, never the pre-release the adapter would let in, and the
    # DuckDB adapter beside it.
    assert dbt_packages(python) == {"dbt-core": "1.7.0", "dbt-duckdb": "1.7.0",
                                    "dbt-postgres": "1.7.0"}
    assert pip_check(python) == (0, "No broken requirements found.\n")


def test_real_pre_release_picked_by_pip_is_taken_out_again(throwaway, monkeypatch):
    python, wheels = throwaway
    # pip settings that let pre-releases in, and a newer 1.7 core that is one.
    monkeypatch.setenv("PIP_PRE", "1")
    build_wheel(wheels, "dbt-core", "1.7.1rc1")
    result = invoke_install_dbt("postgres", "1.7")
    assert result.exit_code == 0, result.output
    printed = json.loads(result.stdout)
    assert printed["success"] is False
    assert printed["stderr"].endswith("dbt-core 1.7.1rc1 is a pre-release\n")
    assert dbt_packages(python) == {"dbt-core": "1.6.0", "dbt-duckdb": "1.6.0"}
    assert pip_check(python) == (0, "No broken requirements found.\n")


def test_real_failed_install_reports_pip_and_restores_the_old_release(throwaway):
    python, _ = throwaway
    result = invoke_install_dbt("duckdb", "1.8")
    assert result.exit_code == 0, result.output
    printed = json.loads(result.stdout)
    assert list(printed) == ["success", "stderr", "stdout"]
    assert printed["success"] is False
    assert "dbt-core~=1.8.0" in printed["stderr"]
    assert "Looking in links" in printed["stdout"]
    assert dbt_packages(python) == {"dbt-core": "1.6.0", "dbt-duckdb": "1.6.0"}
    assert pip_check(python) == (0, "No broken requirements found.\n")
