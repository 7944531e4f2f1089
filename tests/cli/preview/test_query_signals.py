"""A preview of several PostgreSQL nodes runs in a pool of worker processes: stopping the program
while the workers run their temporary macros stops the workers too, and each removes its macro."""

import signal
import subprocess
import sys
import time

import pytest

from helpers import cli_env

from .warehouse_projects import leftovers, pg_args

# Each worker's query runs for a while, so that the signal finds both of them at work.
SLOW = "select n, pg_sleep(0.2) as pause from generate_series(1, 40) as n\n"


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_stopping_a_pooled_preview_removes_every_worker_macro(pg_project, pg_built, signum,
                                                              status):
    for name in ("slow_a", "slow_b"):
        (pg_project / "models" / f"{name}.sql").write_text(SLOW)
    argv = [sys.executable, "-m", "kestrovan", "preview", "model.pg_tiny.slow_a",
            "model.pg_tiny.slow_b", *pg_args(pg_project)]
    process = subprocess.Popen(argv, cwd=pg_project, env=cli_env(pg_built.env),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 600
    while len(list((pg_project / "macros").glob("*.kestrovan.sql"))) < 2:
        if process.poll() is not None:
            out, err = process.communicate()
            pytest.fail(f"ended before both workers ran: {process.returncode}\n{out}\n{err}")
        assert time.monotonic() < deadline, "the workers never started their macros"
        time.sleep(0.05)
    process.send_signal(signum)
    try:
        out, err = process.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        process.kill()
        raise
    assert process.returncode == status, err.decode(errors="replace")
    assert out == b""
    assert leftovers(pg_project) == []
