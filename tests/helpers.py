"""Helpers shared by the tests: the command line as a child process with clean settings."""

import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
EXAMPLES = REPO / "examples"


def cli_env(extra=None):
    env = dict(os.environ)
    env.update({"DBT_SEND_ANONYMOUS_USAGE_STATS": "false", "DO_NOT_TRACK": "1"})
    for key in ("KESTROVAN_LOGTAIL_TOKEN", "KESTROVAN_LOGTAIL_HOST", "KESTROVAN_POSTHOG_KEY"):
        env.pop(key, None)
    if extra:
        env.update(extra)
    return env


def run_cli(*args, cwd=None, env=None, timeout=600):
    """`python -m kestrovan ARGS` as a child process; stdout and stderr as bytes."""
    return subprocess.run(
        [sys.executable, "-m", "kestrovan", *args],
        cwd=cwd,
        env=cli_env(env),
        capture_output=True,
        timeout=timeout,
    )
