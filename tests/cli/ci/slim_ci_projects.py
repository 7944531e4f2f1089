"""Project pairs for the slim CI tests: a base project built with dbt, whose target directory is
the base state, and a pull-request copy that changes some models; one DBT_PROFILES_DIR for both
and one warehouse (a DuckDB file, or a PostgreSQL database)."""

import shutil
import subprocess
from pathlib import Path
from types import SimpleNamespace

from tests.helpers import FIXTURES, VENV_BIN, cli_env

TINY_PROFILE = """\
tiny:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {path}  # both projects build into this one file
      threads: 1
"""

PG_PROFILE = (FIXTURES / "pg_tiny" / "profiles.yml").read_text()


class LoadedTransition:
    """Stands in for a DBTTransition whose pull-request project holds these run results."""

    def __init__(self, run_results):
        self.after = SimpleNamespace(run_results=run_results)


def dbt(root, *args, env):
    """The venv's dbt in a project folder; the finished process (not checked)."""
    return subprocess.run(
        [str(VENV_BIN / "dbt"), *args],
        cwd=root,
        env=cli_env(env),
        capture_output=True,
        text=True,
        timeout=600,
    )


def build_base(dest, fixture, profile, env):
    """A copy of a fixture project with a profiles folder of its own, built: SimpleNamespace(base,
    profiles, env)."""
    dest = Path(dest)
    base = dest / "base"
    shutil.copytree(FIXTURES / fixture, base, ignore=shutil.ignore_patterns("profiles.yml"))
    profiles = dest / "profiles"
    profiles.mkdir()
    (profiles / "profiles.yml").write_text(profile)
    env = {**env, "DBT_PROFILES_DIR": str(profiles)}
    done = dbt(base, "build", env=env)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert (base / "target" / "manifest.json").is_file()
    return SimpleNamespace(base=base, profiles=profiles, env=env)


def pull_request(base, dest, changes):
    """A copy of the base project without its dbt output, with `changes` ({relative path: text}
    written, None removes the file); its root."""
    pr = Path(dest) / "pr"
    shutil.copytree(base, pr, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*"))
    for rel, text in changes.items():
        if text is None:
            (pr / rel).unlink()
        else:
            (pr / rel).write_text(text)
    return pr


def slim_ci_args(pair, pr_id, *extra, dialect="duckdb", version="1.8"):
    return (
        "slim-ci",
        "--project-dir",
        str(pair.pr),
        "--target-dir",
        str(pair.pr / "target"),
        "--artifacts-dir-main",
        str(pair.base / "target"),
        "--dialect",
        dialect,
        "--version",
        version,
        "--pr-id",
        pr_id,
        *extra,
    )
