"""Stopping a PostgreSQL preview: while pool workers run their temporary macros (the workers stop
too and each removes its macro), while the workers start (the interrupt is not lost), and while a
query runs for minutes (the query is cancelled on the server and the program stops soon)."""

import signal
import sys
import time

import pytest

from tests.cli.preview.warehouse_projects import leftovers, pg_args, pg_query
from tests.helpers import cli_env, finish, start_program, starting_workers, wait_for

# Each worker's query runs for a while, so that the signal finds both of them at work.
SLOW = "select n, pg_sleep(0.2) as pause from generate_series(1, 40) as n\n"


@pytest.mark.parametrize(
    "signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"]
)
def test_stopping_a_pooled_preview_removes_every_worker_macro(pg_project, pg_built, signum, status):
    for name in ("slow_a", "slow_b"):
        (pg_project / "models" / f"{name}.sql").write_text(SLOW)
    argv = [
        sys.executable,
        "-m",
        "kestrovan",
        "preview",
        "model.pg_tiny.slow_a",
        "model.pg_tiny.slow_b",
        *pg_args(pg_project),
    ]
    process = start_program(argv, cwd=pg_project, env=cli_env(pg_built.env))
    wait_for(
        lambda: len(list((pg_project / "macros").glob("*.kestrovan.sql"))) >= 2,
        process,
        "both workers' macros",
    )
    process.send_signal(signum)
    out, err = finish(process)
    assert process.returncode == status, err.decode(errors="replace")
    assert out == b""
    assert leftovers(pg_project) == []


def start_preview(pg_project, pg_built, names):
    argv = [
        sys.executable,
        "-m",
        "kestrovan",
        "preview",
        *(f"model.pg_tiny.{name}" for name in names),
        *pg_args(pg_project),
    ]
    return start_program(argv, cwd=pg_project, env=cli_env(pg_built.env))


def test_an_interrupt_while_the_workers_start_stops_the_program(pg_project, pg_built):
    process = start_preview(pg_project, pg_built, ["squares", "letters", "numbers"])
    wait_for(lambda: starting_workers(process.pid), process, "start of the workers", pause=0.005)
    process.send_signal(signal.SIGINT)
    out, err = finish(process)
    assert process.returncode == 130, (out + err).decode(errors="replace")
    assert out == b""
    assert leftovers(pg_project) == []


def sleeping_queries(facts):
    return pg_query(
        facts,
        "select count(*) from pg_stat_activity where state = 'active' "
        "and query like '%pg_sleep(600)%' and pid <> pg_backend_pid()",
    )[0][0]


# One node runs in the program itself, two in pool workers.
@pytest.mark.parametrize(
    "names, signum, status",
    [
        (["sleepy_a"], signal.SIGINT, 130),
        (["sleepy_a"], signal.SIGTERM, 143),
        (["sleepy_a", "sleepy_b"], signal.SIGINT, 130),
    ],
    ids=["SIGINT-one-node", "SIGTERM-one-node", "SIGINT-pool"],
)
def test_a_signal_during_a_long_query_cancels_it(pg_project, pg_built, names, signum, status):
    for name in names:
        (pg_project / "models" / f"{name}.sql").write_text("select pg_sleep(600) as pause\n")
    process = start_preview(pg_project, pg_built, names)
    wait_for(lambda: sleeping_queries(pg_built.facts) == len(names), process, "running queries")
    process.send_signal(signum)
    out, err = finish(process, timeout=30)
    assert process.returncode == status, (out + err).decode(errors="replace")
    assert out == b""
    assert leftovers(pg_project) == []
    # Cancelled on the server too, not left running there.
    deadline = time.monotonic() + 30
    while sleeping_queries(pg_built.facts) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert sleeping_queries(pg_built.facts) == 0
