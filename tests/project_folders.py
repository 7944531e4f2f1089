"""Fixtures of the tests that make dbt projects: a clean dbt environment, small project folders (one
of them on a read-only file system), a small disk to fill up, JSON files written for them, threads
that take turns often, and a stand-in `dbt` program that records how it was run."""

import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

FIXTURES = Path(__file__).resolve().parent / "fixtures"

TINY_PROFILES = """\
tiny:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: tiny.duckdb
      threads: 1
"""


@pytest.fixture
def quick_turns():
    """Threads take turns as often as the interpreter allows, so that state that two threads
    share is caught half-way through a change."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture
def clean_env(monkeypatch, tmp_path_factory):
    """No dbt variables and an empty home directory, so no ~/.dbt/profiles.yml is found.

    Returns the home directory."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("DBT_TARGET_PATH", raising=False)
    monkeypatch.delenv("DBT_PROFILES_DIR", raising=False)
    return home


@pytest.fixture
def make_root(tmp_path, clean_env):
    """Make a project folder: make_root(project_yml=..., profiles=True, name="proj").

    project_yml is the text of dbt_project.yml (None: no file); profiles puts profiles.yml
    in the folder."""

    def make(project_yml="name: proj\nprofile: tiny\n", profiles=True, name="proj"):
        root = tmp_path / name
        root.mkdir()
        if project_yml is not None:
            (root / "dbt_project.yml").write_text(project_yml)
        if profiles:
            (root / "profiles.yml").write_text(TINY_PROFILES)
        return root

    return make


@pytest.fixture
def tiny_project(tmp_path, clean_env):
    """A copy of the tiny dbt-duckdb project (two models, one seed) in tmp_path."""
    root = tmp_path / "tiny"
    shutil.copytree(FIXTURES / "tiny", root)
    return root


@pytest.fixture
def read_only_project(tmp_path, clean_env):
    """The tiny project, with a macro folder, seen through a read-only bind mount (as on a read-only
    file system or in a store of built packages), and a folder outside it for everything that is
    written: its profile (the DuckDB file beside it), the target folder and dbt's log. Skipped where
    mounting is refused; unmounted on every way out. Returns (the project, the folder outside)."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "profiles.yml").write_text(
        TINY_PROFILES.replace("tiny.duckdb", str(outside / "tiny.duckdb"))
    )
    source = shutil.copytree(FIXTURES / "tiny", tmp_path / "source")
    (source / "profiles.yml").unlink()
    (source / "macros").mkdir()
    project = tmp_path / "project"
    project.mkdir()
    mounted = subprocess.run(["mount", "--bind", source, project], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("no bind mount can be made here: " + mounted.stderr.decode().strip())
    try:
        read_only = subprocess.run(["mount", "-o", "remount,ro,bind", project], capture_output=True)
        if read_only.returncode != 0:
            pytest.skip("a bind mount cannot be made read-only here: " + read_only.stderr.decode())
        yield project, outside
    finally:
        subprocess.run(["umount", "-l", project], check=True)


def tmpfs_at(disk, options):
    """A file system of its own (tmpfs, mounted with `options`) at the new folder `disk` while the
    generator is suspended; the test is skipped where mounting is refused."""
    disk.mkdir()
    try:
        mounted = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(disk)],
            capture_output=True,
            timeout=60,
        )
    except FileNotFoundError:
        pytest.skip("no mount program here")
    if mounted.returncode != 0:
        pytest.skip(f"a tmpfs cannot be mounted here: {mounted.stderr.decode().strip()}")
    yield disk
    if subprocess.run(["umount", str(disk)], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(disk)], capture_output=True)


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 8 MiB of its own (tmpfs), to fill up (tests.helpers.fill), removed after
    the test; the test is skipped where mounting is refused."""
    yield from tmpfs_at(tmp_path / "disk", "size=8m")


@pytest.fixture
def few_inodes_disk(tmp_path):
    """A small_disk that holds 2,000 files and folders at most, so that its inodes too can be used
    up (tests.helpers.use_up_inodes)."""
    yield from tmpfs_at(tmp_path / "disk", "size=8m,nr_inodes=2000")


@pytest.fixture
def write_json():
    """write_json(path, value): indented JSON, creating the folder."""

    def write(path, value):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(value, indent=2))

    return write


STAND_IN_DBT = """\
#!/bin/sh
printf '%s\\n' "$@" > "$RECORD_DIR/args"
printf '%s\\n' "$DBT_PROFILES_DIR" "$DBT_TARGET_PATH" "$INHERITED" > "$RECORD_DIR/env"
pwd -P > "$RECORD_DIR/cwd"
if [ -n "$STAND_IN_RUN_RESULTS" ]; then
    printf '%s' "$STAND_IN_RUN_RESULTS" > "$DBT_TARGET_PATH/run_results.json"
fi
if [ -n "$STAND_IN_ARTIFACT" ]; then
    printf '%s' "$STAND_IN_ARTIFACT_TEXT" > "$DBT_TARGET_PATH/$STAND_IN_ARTIFACT"
fi
if [ -n "$STAND_IN_SLEEP" ]; then
    echo $$ > "$RECORD_DIR/pid.part" && mv "$RECORD_DIR/pid.part" "$RECORD_DIR/pid"
    exec sleep "$STAND_IN_SLEEP"
fi
printf '%s' "$STAND_IN_STDOUT"
printf '%s' "$STAND_IN_STDERR" >&2
if [ -n "$STAND_IN_SIGNAL" ]; then kill -s "$STAND_IN_SIGNAL" $$; fi
exit "${STAND_IN_EXIT:-0}"
"""


@pytest.fixture
def stand_in_dbt(tmp_path, monkeypatch):
    """A `dbt` program first on PATH that records its arguments, environment and folder."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "dbt"
    program.write_text(STAND_IN_DBT)
    program.chmod(program.stat().st_mode | stat.S_IXUSR)
    record = tmp_path / "record"
    record.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("RECORD_DIR", str(record))
    monkeypatch.setenv("INHERITED", "yes")

    def read(name):
        return (record / name).read_text().splitlines()

    return read
