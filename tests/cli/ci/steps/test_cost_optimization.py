"""The cost-optimisation check: in progress, two outputs, skipped; a failed request stops it."""

import time

import pytest

from kestrovan.cli.ci.steps.cost_optimization import CostOptimizationCheck
from tests.cli.ci.steps.placeholder_steps import assert_the_run
from tests.cli.ci.steps.test_base import RecordingCheckRun


@pytest.mark.parametrize(
    "cls, id_, title, first, wait, second",
    [
        (
            CostOptimizationCheck,
            "cost_optimization",
            "Cost Optimization",
            "Analyzing for cost improvements",
            30,
            "Enable cost optimization in the Kestrovan Cloud dashboard",
        )
    ],
)
def test_run(cls, id_, title, first, wait, second, monkeypatch):
    assert_the_run(cls, id_, title, first, wait, second, monkeypatch)


def test_failed_request_stops_the_check(monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda s: pytest.fail("no wait after a failed request"))
    step = CostOptimizationCheck()
    step.register_check_run(RecordingCheckRun(fail=PermissionError("403")))
    with pytest.raises(PermissionError):
        step.run()
