"""A step's check run made twice (a create GitHub stored late) against the stand-in GitHub: the
twin GitHub shows, the newer, completed with what the bot sent for the step, never as passing when
that cannot be known, and the twin found on the way out however its look-up fails."""

import re

import pytest

from kestrovan.cli.ci.steps.base import BaseCIStep
from tests.cli.ci.github_bots import CHECK_RUNS, TIMEOUTS, Exploding, Recorder, make_bot
from tests.cli.ci.github_stub import TOKEN, install_fast_github

FAILED = {"title": "Slim CI failed", "summary": "```dbt output```", "text": "```dbt output```"}
CHECK_RUN = r"/check-runs/\d+$"


class RedBuild(BaseCIStep):
    """A step that ends as a red build does: its failure output, then its conclusion."""

    def __init__(self):
        super().__init__(id="slim_ci", name="Slim CI")

    def run(self):
        self.on_start()
        self.update_github_check_output(**FAILED)
        self.on_fail()


class NeverConcludes(BaseCIStep):
    def __init__(self):
        super().__init__(id="slim_ci", name="Slim CI")

    def run(self):
        self.on_start()


def stored_after_the_first_edit(gh):
    """The first check-run create is answered 502, and GitHub stores it only when the step's
    first edit comes, after the bot looked for it and made it again: the way out finds it, newer
    than the check run that reports the step."""
    gh.fail("POST", re.escape(CHECK_RUNS) + "$", 502, times=1, stored_late=("PATCH", CHECK_RUN))


def reported_and_late(gh, bot):
    (step,) = bot.queued_ci_steps
    reported = gh.check_runs[step.check_run.id]
    (late,) = [r for i, r in gh.check_runs.items() if i != reported["id"]]
    assert late["id"] > reported["id"] and late["external_id"] == reported["external_id"]
    return reported, late


@pytest.mark.parametrize("read", ["reset", 502, "slow"])
def test_a_newer_twin_of_a_red_build_takes_its_failure(gh, monkeypatch, pauses, read):
    """A red build's check run made twice, and a read of a check run on the way out that fails or
    takes longer than the way out waits: the newer twin, which GitHub shows, ends as the step's
    own, with the failure and the output sent for it; never neutral, which a required check takes
    for passing."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.apps[TOKEN] = "kestrovan-ci[bot]"
    stored_after_the_first_edit(gh)
    if read == "slow":
        gh.slow("GET", CHECK_RUN, 2, times=1)
    else:
        gh.fail("GET", CHECK_RUN, read, times=1)
    bot = make_bot(gh, [RedBuild])
    bot.run_steps()
    reported, late = reported_and_late(gh, bot)
    assert [(r["status"], r["conclusion"], r["output"]) for r in (reported, late)] == [
        ("completed", "failure", FAILED)
    ] * 2


@pytest.mark.parametrize(
    "step, conclusion, title",
    [
        (Exploding, "failure", "Boom did not finish"),
        (NeverConcludes, "cancelled", "Slim CI was made twice"),
    ],
    ids=["its completion refused on the way out", "no conclusion sent"],
)
def test_a_newer_twin_never_passes_when_its_step_did_not_conclude(
    gh, monkeypatch, pauses, step, conclusion, title
):
    """The check run that reports the step holds no conclusion: the step broke and GitHub refused
    its completion on the way out (the conclusion the bot sent is its twin's), or the step sent
    none. The newer twin is never completed as one that passes."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    stored_after_the_first_edit(gh)
    # The step's start passes; every later edit of the check run that reports it is refused.
    gh.fail("PATCH", r"/check-runs/1001$", 422, {"message": "Invalid"}, skip=1)
    bot = make_bot(gh, [step])
    if step is Exploding:
        with pytest.raises(RuntimeError, match="step broke"):
            bot.run_steps()
    else:
        bot.run_steps()
    reported, late = reported_and_late(gh, bot)
    assert reported["id"] == 1001 and reported["status"] == "in_progress"
    assert (late["status"], late["conclusion"], late["output"]["title"]) == (
        "completed",
        conclusion,
        title,
    )


@pytest.mark.parametrize("refusal", [422, 404, 403])
def test_a_look_up_that_fails_on_the_way_out_is_made_again(gh, monkeypatch, pauses, refusal):
    """The create is stored late, after the bot made it again, and the look-ups that would find it
    fail: the one after the second create, and the way out's first. The way out looks again after
    a pause and completes it: no check run stays queued."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    look_up = r"/commits/feedc0de/check-runs$"
    gh.fail("POST", re.escape(CHECK_RUNS) + "$", 502, times=1, stored_late=("GET", look_up, 2))
    gh.fail("GET", look_up, refusal, {"message": "Refused"}, times=2, skip=1)
    bot = make_bot(gh, [Recorder])
    bot.run_steps(transition="T")
    reported, late = reported_and_late(gh, bot)
    assert gh.open_check_runs() == []
    assert [r["conclusion"] for r in (reported, late)] == ["success", "success"]
    assert pauses == [1]
