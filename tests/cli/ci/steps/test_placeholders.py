"""The breaking-changes and cost-optimisation checks: in progress, two outputs, skipped."""

import time

import pytest

from kestrovan.cli.ci.steps.breaking_changes import BreakingChangesCheck
from kestrovan.cli.ci.steps.cost_optimization import CostOptimizationCheck
from tests.cli.ci.steps.test_base import RecordingCheckRun

CASES = [
    (
        BreakingChangesCheck,
        "breaking_changes",
        "Breaking Changes",
        "Running check for breaking changes...",
        5,
        "Enable Breaking Changes in the Kestrovan Cloud dashboard",
    ),
    (
        CostOptimizationCheck,
        "cost_optimization",
        "Cost Optimization",
        "Analyzing for cost improvements",
        30,
        "Enable cost optimization in the Kestrovan Cloud dashboard",
    ),
]


@pytest.mark.parametrize("cls, id_, title, first, wait, second", CASES)
def test_run(cls, id_, title, first, wait, second, monkeypatch):
    check_run = RecordingCheckRun()
    waits = []
    # The first output is what GitHub shows during the wait.
    monkeypatch.setattr(time, "sleep", lambda s: waits.append((s, len(check_run.edits))))
    step = cls()
    assert (step.id, step.name) == (id_, title)
    step.register_check_run(check_run)
    assert step.run() is None
    assert check_run.edits == [
        {"status": "in_progress"},
        {"output": {"title": title, "summary": first}},
        {"output": {"title": title, "summary": second}},
        {"status": "completed", "conclusion": "skipped"},
    ]
    assert waits == [(wait, 2)]
    assert (step.title, step.summary, step.text) == (title, second, None)


def test_breaking_changes_really_waits():
    step = BreakingChangesCheck()
    step.register_check_run(RecordingCheckRun())
    start = time.monotonic()
    step.run()
    assert time.monotonic() - start >= 5


def test_failed_request_stops_the_check(monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda s: pytest.fail("no wait after a failed request"))
    step = CostOptimizationCheck()
    step.register_check_run(RecordingCheckRun(fail=PermissionError("403")))
    with pytest.raises(PermissionError):
        step.run()
