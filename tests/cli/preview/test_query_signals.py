"""Stopping a PostgreSQL preview: while pool workers run their temporary macros (the workers stop
too and each removes its macro), while the workers start (the interrupt is not lost), and while a
query runs for minutes (the query is cancelled on the server and the program stops soon). Killed
with SIGKILL, it leaves no process running, and the next run removes the macros it left (never
those of a preview still running)."""

import os
import signal
import sys
import time

import pytest

from tests.cli.preview.warehouse_projects import leftovers, pg_args, pg_query
from tests.helpers import (
    cli_env,
    finish,
    group_ends,
    live_processes_in_group,
    one_json_line,
    run_cli,
    start_program,
    starting_workers,
    wait_for,
)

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


def end_sleeping_queries(facts):
    pg_query(
        facts,
        "select pg_terminate_backend(pid) from pg_stat_activity "
        "where query like '%pg_sleep(600)%' and pid <> pg_backend_pid()",
    )


def macros_of(project):
    return sorted(path.name for path in (project / "macros").iterdir())


# One node runs in the program itself, two in pool workers (their fork server's children).
@pytest.mark.parametrize("names", [["sleepy_a"], ["sleepy_a", "sleepy_b"]], ids=["one", "pool"])
def test_a_preview_killed_leaves_no_process_and_the_next_run_removes_its_macros(
    pg_project, pg_built, names
):
    for name in names:
        (pg_project / "models" / f"{name}.sql").write_text("select pg_sleep(600) as pause\n")
    process = start_preview(pg_project, pg_built, names)
    try:
        wait_for(lambda: sleeping_queries(pg_built.facts) == len(names), process, "the queries")
        os.kill(process.pid, signal.SIGKILL)
        process.wait()
        # Everything the program started ends with it: the pool's server at once, its workers
        # with the bound of any stop (their queries cancelled, their macros removed).
        assert group_ends(process.pid, 40), live_processes_in_group(process.pid)
        if len(names) == 1:
            # The macro and its mark of the run that was killed.
            assert len(leftovers(pg_project)) == 2, leftovers(pg_project)

        done = run_cli("parse", *pg_args(pg_project), cwd=pg_project, env=pg_built.env)

        assert one_json_line(done.stdout)["success"] is True, done.stdout
        assert leftovers(pg_project) == []
    finally:
        end_sleeping_queries(pg_built.facts)


def test_another_run_leaves_a_live_previews_macro_alone(pg_project, pg_built):
    (pg_project / "models" / "sleepy_a.sql").write_text("select pg_sleep(600) as pause\n")
    process = start_preview(pg_project, pg_built, ["sleepy_a"])
    wait_for(lambda: sleeping_queries(pg_built.facts) == 1, process, "the query")
    macros = macros_of(pg_project)
    assert len(macros) == 2, macros

    done = run_cli("parse", *pg_args(pg_project), cwd=pg_project, env=pg_built.env)

    assert one_json_line(done.stdout)["success"] is True, done.stdout
    assert macros_of(pg_project) == macros
    process.send_signal(signal.SIGTERM)
    out, err = finish(process, timeout=30)
    assert process.returncode == 143, (out + err).decode(errors="replace")
    assert leftovers(pg_project) == []
