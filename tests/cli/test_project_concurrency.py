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
