"""Interrupts and termination of a real `python -m kestrovan` process in the middle of a dbt run:
the process stops as interrupted (130 for SIGINT, 143 for SIGTERM) with nothing on standard
output, and leaves no temporary macro, no result file and no patched profile behind."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import DBT14_BIN, EXAMPLES, cli_env, copy_project

# Long enough to be caught running whatever the machine's load; an interrupted run never finishes it.
SLOW_MODEL = "select sum(a.i * b.i) as total from range(200000) a(i), range(200000) b(i)\n"

# A user's profile written the way people write them: comment, quotes, extra spaces. Only a file
# put back byte for byte compares equal afterwards.
PROFILES = textwrap.dedent("""\
    # the shop's warehouse
    shop:
      target: dev
      outputs:
        dev:
          type: "duckdb"
          path: 'shop.duckdb'
          schema: main
          threads:    1
    """)

# Loaded at start-up through PYTHONPATH: every dbt run of the process goes through the product's
# temporary schema patch of profiles.yml, as the CI build's runs do.
PATCHING_SITECUSTOMIZE = textwrap.dedent("""\
    from kestrovan.cli.project import DBTProject

    _run = DBTProject.run_dbt_command

    def _run_in_schema(project, command, cli_args=None, write_json=False, dbt_cache=False,
                       use_manifest_obj=False, defer=False, force_terminal=False,
                       ci_schema="kv_patched"):
        return _run(project, command, cli_args, write_json, dbt_cache, use_manifest_obj, defer,
                    force_terminal)

    _patched = DBTProject.set_schema_temporarily("ci_schema")(_run_in_schema)

    def run_dbt_command(self, *args, **kwargs):
        return _patched(self, *args, **kwargs)

    DBTProject.run_dbt_command = run_dbt_command
    """)


@pytest.fixture
def shop(tmp_path):
    root = copy_project(EXAMPLES / "shop", tmp_path)
    (root / "models" / "slow.sql").write_text(SLOW_MODEL)
    (root / "profiles.yml").write_text(PROFILES)
    return root


def start_preview(shop, env=None, version="1.8"):
    argv = [sys.executable, "-m", "kestrovan", "preview", "model.shop.slow",
            "--project-dir", str(shop), "--target-dir", str(shop / "target"),
            "--dialect", "duckdb", "--version", version]
    return subprocess.Popen(argv, cwd=shop, env=cli_env(env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def wait_for(condition, process, what, timeout=600):
    deadline = time.monotonic() + timeout
    while not condition():
        if process.poll() is not None:
            out, err = process.communicate()
            pytest.fail(f"the process ended before {what}: {process.returncode}\n{out}\n{err}")
        if time.monotonic() > deadline:
            process.kill()
            pytest.fail(f"no {what} within {timeout} s")
        time.sleep(0.05)


def temporary_macros(shop):
    return sorted((shop / "macros").glob("*.kestrovan.sql"))


def result_files(shop):
    return sorted((shop / "target").glob("preview_*.json"))


def finish(process):
    try:
        return process.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the process did not stop after the signal")


STOPS = [pytest.param(signal.SIGINT, 130, id="SIGINT"),
         pytest.param(signal.SIGTERM, 143, id="SIGTERM")]


# dbt's in-process runner (1.5 on) and the dbt child process (before 1.5).
RUNNERS = [
    pytest.param("1.8", id="in-process"),
    pytest.param("1.4", id="child-process", marks=pytest.mark.skipif(
        not (DBT14_BIN / "dbt").exists(), reason="the dbt 1.4 environment is missing")),
]


@pytest.mark.parametrize("version", RUNNERS)
@pytest.mark.parametrize("signum, status", STOPS)
def test_signal_during_a_macro_run_stops_and_removes_the_macro(shop, signum, status, version):
    env = {"PATH": os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])} if version == "1.4" \
        else None
    process = start_preview(shop, env=env, version=version)
    wait_for(lambda: temporary_macros(shop), process, "temporary macro")
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert temporary_macros(shop) == []
    assert result_files(shop) == []


@pytest.mark.parametrize("signum, status", STOPS)
def test_signal_during_a_patched_run_writes_the_profile_back(shop, tmp_path, signum, status):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(PATCHING_SITECUSTOMIZE)
    original = (shop / "profiles.yml").read_bytes()
    process = start_preview(shop, env={"PYTHONPATH": str(site)})
    # The macro run has started once its file exists and the profile holds the patched schema.
    wait_for(lambda: temporary_macros(shop)
             and b"kv_patched" in (shop / "profiles.yml").read_bytes(),
             process, "patched macro run")
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert (shop / "profiles.yml").read_bytes() == original
    assert temporary_macros(shop) == []
    assert sorted(p.name for p in shop.iterdir() if p.name.startswith(".profiles.yml")) == []
