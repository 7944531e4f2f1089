"""The breaking-changes check: in progress, two outputs, skipped; it waits for real."""

import time

import pytest

from kestrovan.cli.ci.steps.breaking_changes import BreakingChangesCheck
from tests.cli.ci.steps.placeholder_steps import assert_the_run
from tests.cli.ci.steps.test_base import RecordingCheckRun


@pytest.mark.parametrize(
    "cls, id_, title, first, wait, second",
    [
        (
            BreakingChangesCheck,
            "breaking_changes",
            "Breaking Changes",
            "Running check for breaking changes...",
            5,
            "Enable Breaking Changes in the Kestrovan Cloud dashboard",
        )
    ],
)
def test_run(cls, id_, title, first, wait, second, monkeypatch):
    assert_the_run(cls, id_, title, first, wait, second, monkeypatch)


def test_breaking_changes_really_waits():
    step = BreakingChangesCheck()
    step.register_check_run(RecordingCheckRun())
    start = time.monotonic()
    step.run()
    assert time.monotonic() - start >= 5
