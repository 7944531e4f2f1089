"""The C++ sources follow the repository's .clang-format (the pinned clang-format decides)."""

import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_sources_are_formatted():
    tool = pathlib.Path(sys.executable).with_name("clang-format")
    if not tool.exists():
        tool = shutil.which("clang-format")
    if tool is None:
        pytest.fail("clang-format is not installed (it comes with the test extra)")
    sources = sorted(str(p) for p in (ROOT / "src").rglob("*") if p.suffix in {".cpp", ".hpp"})
    done = subprocess.run(
        [str(tool), "--dry-run", "--Werror", *sources], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr[-4000:]
