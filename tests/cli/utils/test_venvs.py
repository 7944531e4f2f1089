"""Running a function against a new virtual environment."""

import os
import subprocess
from pathlib import Path

from kestrovan.cli.utils.venvs import create_venv_and_run


def test_each_call_builds_an_environment_with_pip_and_hands_its_interpreter(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    received = []

    def probe(python, a, *, b):
        """Asks the new interpreter where it lives."""
        received.append((python, a, b))
        done = subprocess.run(
            [python, "-c", "import sys, pip; print(sys.prefix)"],
            capture_output=True,
            text=True,
            check=True,
        )
        return done.stdout.strip()

    wrapped = create_venv_and_run(probe)
    assert wrapped.__name__ == "probe" and wrapped.__doc__.startswith("Asks")
    first = wrapped(10, b=2)
    second = wrapped(11, b=3)
    venvs = sorted(p.name for p in (tmp_path / "tests").iterdir())
    assert len(venvs) == 2 and all(name.startswith("my_venv_") for name in venvs)
    assert [r[1:] for r in received] == [(10, 2), (11, 3)]
    for (python, _, _), prefix in zip(received, (first, second), strict=True):
        assert python.startswith("tests/my_venv_") and python.endswith("/bin/python")
        assert Path(prefix) == (tmp_path / python).parent.parent
        assert os.path.isfile(Path(python).parent / "activate")
