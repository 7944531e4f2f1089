"""What the tests of the steps that only ask for a feature to be enabled share: the run of such a
step against a recording check run (in progress, two outputs, skipped)."""

import time

from tests.cli.ci.steps.test_base import RecordingCheckRun


def assert_the_run(cls, id_, title, first, wait, second, monkeypatch):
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
