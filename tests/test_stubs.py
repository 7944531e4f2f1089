"""The type stubs shipped in python/kestrovan/ are those of the built core (scripts/stubs writes
them), and they change nothing at run time."""

import difflib
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "kestrovan"
REFRESH = ".venv/bin/python scripts/stubs"


def stubs_in(package):
    return {str(p.relative_to(package)): p.read_bytes() for p in sorted(package.rglob("*.pyi"))}


def test_stubs_match_the_built_module(tmp_path):
    done = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "stubs"), str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    fresh, committed = stubs_in(tmp_path / "kestrovan"), stubs_in(PACKAGE)
    assert fresh, "the generator wrote no stubs"
    changed = sorted(
        name for name in fresh.keys() | committed.keys() if fresh.get(name) != committed.get(name)
    )
    first = changed[0] if changed else None
    diff = (
        "".join(
            difflib.unified_diff(
                committed.get(first, b"").decode().splitlines(True),
                fresh.get(first, b"").decode().splitlines(True),
                f"committed/{first}",
                f"built/{first}",
            )
        )
        if first
        else ""
    )
    assert not changed, (
        f"the stubs differ from the built module in {', '.join(changed)}; "
        f"refresh them with `{REFRESH}`\n{diff[:4000]}"
    )
    assert (PACKAGE / "py.typed").is_file()


# Every module that has a stub, imported in a fresh interpreter: each is the core's own module
# (a folder of stubs never becomes a namespace package in its place).
IMPORT_EACH = """
import importlib, json, sys
import kestrovan
core = kestrovan._core.__file__
print(json.dumps({name: getattr(importlib.import_module(name), "__file__", None) == core
                  for name in sys.argv[1:]}))
"""


def test_stub_folders_change_nothing_at_run_time(tmp_path):
    names = []
    for stub in sorted(PACKAGE.rglob("*.pyi")):
        parts = stub.relative_to(PACKAGE.parent).with_suffix("").parts
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    assert "kestrovan.cli.project" in names and "kestrovan.cloud.api" in names
    assert not [p for p in PACKAGE.rglob("*.py") if p.parent != PACKAGE]
    done = subprocess.run(
        [sys.executable, "-c", IMPORT_EACH, *names],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout) == {name: True for name in names}
