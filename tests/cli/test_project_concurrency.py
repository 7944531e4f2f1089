"""Calls at the same time on one project: several `python -m kestrovan` processes that each need
the artifacts of an unbuilt project build them one after another and read them only whole."""

import json
import subprocess
import sys

from helpers import EXAMPLES, cli_env, copy_project

CALLS = 8


def test_simultaneous_lineage_calls_on_an_unbuilt_project_all_succeed(tmp_path):
    shop = copy_project(EXAMPLES / "shop", tmp_path)
    assert not (shop / "target").exists()
    argv = [sys.executable, "-m", "kestrovan", "lineage", "model.shop.customers",
            "--project-dir", str(shop), "--target-dir", str(shop / "target"),
            "--dialect", "duckdb", "--version", "1.8", "--table-only"]
    processes = [subprocess.Popen(argv, cwd=shop, env=cli_env(), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for _ in range(CALLS)]
    answers = []
    for process in processes:
        out, err = process.communicate(timeout=1200)
        assert process.returncode == 0, err.decode(errors="replace")
        answers.append(json.loads(out))
    assert [answer["success"] for answer in answers] == [True] * CALLS, answers
    # Every call saw the same whole artifacts.
    assert all(summary(answer) == summary(answers[0]) for answer in answers)
    assert "model.shop.stg_orders" in summary(answers[0])[1]


def summary(answer):
    """File paths, nodes and edges of a table-only answer, independent of their order."""
    graph = answer["stdout"]["table_lineage"]
    return (answer["stdout"]["original_file_paths"],
            sorted(node["id"] for node in graph["nodes"]),
            sorted((link["source"], link["target"]) for link in graph["links"]))


def waiting_for_lock(pid, inode):
    """Whether process `pid` waits for a flock on the file with `inode` (/proc/locks lists waiters
    with "->")."""
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if "->" in fields and fields[fields.index("->") + 1] == "FLOCK":
                rest = fields[fields.index("->") + 1:]
                if rest[3] == str(pid) and rest[4].rsplit(":", 1)[-1] == str(inode):
                    return True
    return False


def test_a_call_waiting_for_another_calls_build_stops_on_sigterm(tmp_path):
    import fcntl
    import os
    import signal
    import time

    shop = copy_project(EXAMPLES / "shop", tmp_path)
    target = shop / "target"
    target.mkdir()
    with open(target / ".kestrovan.lock", "w") as held:
        # Another call is building: it holds the target directory's lock.
        fcntl.flock(held, fcntl.LOCK_EX)
        argv = [sys.executable, "-m", "kestrovan", "lineage", "model.shop.customers",
                "--project-dir", str(shop), "--target-dir", str(target),
                "--dialect", "duckdb", "--version", "1.8"]
        process = subprocess.Popen(argv, cwd=shop, env=cli_env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        inode = os.fstat(held.fileno()).st_ino
        deadline = time.monotonic() + 600
        while not waiting_for_lock(process.pid, inode):
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "the call never waited for the lock"
            time.sleep(0.05)
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=300)
    assert process.returncode == 143, err.decode(errors="replace")
    assert out == b""
    assert not (target / "manifest.json").exists()
