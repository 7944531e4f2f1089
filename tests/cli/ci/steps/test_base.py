"""The CI step base: the one `edit` of the check run that each operation sends."""

import pytest

from kestrovan.cli.ci.github_models import GithubCheckConclusion
from kestrovan.cli.ci.steps.base import BaseCIStep


class RecordingCheckRun:
    def __init__(self, fail=None):
        self.edits = []
        self.fail = fail

    def edit(self, **fields):
        self.edits.append(fields)
        if self.fail:
            raise self.fail


def registered(check_run=None):
    step = BaseCIStep(id="step", name="Step")
    step.register_check_run(check_run or RecordingCheckRun())
    return step


def test_fresh_step():
    step = BaseCIStep(id="slim_ci", name="Slim CI")
    assert (step.id, step.name, step.title, step.summary, step.text, step.check_run) == (
        "slim_ci",
        "Slim CI",
        None,
        None,
        None,
        None,
    )


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda s: s.on_start(), {"status": "in_progress"}),
        (lambda s: s.on_success(), {"status": "completed", "conclusion": "success"}),
        (lambda s: s.on_fail(), {"status": "completed", "conclusion": "failure"}),
        (
            lambda s: s.on_complete(GithubCheckConclusion.SKIPPED),
            {"status": "completed", "conclusion": "skipped"},
        ),
        (
            lambda s: s.on_complete(conclusion=GithubCheckConclusion.NEUTRAL),
            {"status": "completed", "conclusion": "neutral"},
        ),
    ],
)
def test_status_operations(call, sent):
    step = registered()
    call(step)
    assert step.check_run.edits == [sent]
    assert step.title is None and step.summary is None


def test_output_record_and_fields():
    step = registered()
    step.update_github_check_output("T", "S")
    step.update_github_check_output(title="T", summary="S", text="")
    step.update_github_check_output("T", "S", "D")
    step.update_github_check_output("T2", "S2")
    assert step.check_run.edits == [
        {"output": {"title": "T", "summary": "S"}},
        {"output": {"title": "T", "summary": "S"}},
        {"output": {"title": "T", "summary": "S", "text": "D"}},
        {"output": {"title": "T2", "summary": "S2"}},
    ]
    assert list(step.check_run.edits[2]["output"]) == ["title", "summary", "text"]
    assert (step.title, step.summary, step.text) == ("T2", "S2", "D")


def test_failed_request_keeps_the_new_fields():
    step = registered(RecordingCheckRun(fail=RuntimeError("network down")))
    with pytest.raises(RuntimeError, match="network down"):
        step.update_github_check_output("T", "S", "D")
    assert (step.title, step.summary, step.text) == ("T", "S", "D")


def test_a_second_registration_wins():
    step = registered()
    first = step.check_run
    second = RecordingCheckRun()
    step.register_check_run(second)
    step.on_start()
    assert first.edits == [] and second.edits == [{"status": "in_progress"}]


def test_unregistered_step_sends_nothing():
    step = BaseCIStep(id="x", name="X")
    for call in (
        step.on_start,
        step.on_success,
        step.on_fail,
        lambda: step.update_github_check_output("T", "S"),
    ):
        with pytest.raises(Exception, match="no registered check run"):
            call()


def test_base_run_is_not_implemented():
    step = registered()
    with pytest.raises(NotImplementedError) as caught:
        step.run()
    assert str(caught.value) == ""
    with pytest.raises(NotImplementedError):
        step.run(transition=1)
    assert step.check_run.edits == []


@pytest.mark.parametrize("char", ["s", "\u00e9", "\u20ac", "\U0001f4bf"])
def test_texts_are_cut_to_githubs_byte_limit_between_characters(char):
    """GitHub counts a check run's summary and text in UTF-8 bytes: a text in another script is
    cut well before 65,535 characters, and never inside a character."""
    step = registered()
    width = len(char.encode())
    fits = char * (65535 // width)
    step.update_github_check_output("T", fits, fits)
    assert step.check_run.edits[-1]["output"] == {"title": "T", "summary": fits, "text": fits}
    step.update_github_check_output("T", fits + char, "x" * width + fits)
    output = step.check_run.edits[-1]["output"]
    for text in (output["summary"], output["text"]):
        assert 65535 - width < len(text.encode()) <= 65535
        assert text.endswith("\n\u2026")
    assert output["summary"].startswith(char * 2) and output["text"].startswith("x" * width + char)
