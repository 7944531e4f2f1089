"""Creates whose answer was lost, looked up and made again within a bound, against the stand-in
GitHub."""

import re

import pytest

from kestrovan.cli.ci.github_bot import HEADER
from tests.cli.ci.github_bots import CHECK_RUNS, COMMENTS, TIMEOUTS, Recorder, Twin, make_bot
from tests.cli.ci.github_stub import install_fast_github


@pytest.mark.parametrize("fault", [502, "reset", "late"])
@pytest.mark.parametrize("which", ["first", "later"])
def test_a_check_run_create_lost_twice_is_made_again(gh, monkeypatch, pauses, which, fault):
    """GitHub loses the create twice in a row, before it stores it: looked up and made again each
    time, the run ends as if GitHub had answered, one check run per step, each completed."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    skip = 0 if which == "first" else 1
    path = re.escape(CHECK_RUNS) + "$"
    if fault == "late":
        gh.slow("POST", path, 3, times=2, carry_out=False, skip=skip)
    else:
        gh.fail("POST", path, fault, times=2, skip=skip)
    make_bot(gh, [Recorder, Twin]).run_steps(transition="T")
    assert [(r["name"], r["status"], r["conclusion"]) for r in gh.check_runs.values()] == [
        ("Recorder", "completed", "success"),
        ("Twin", "completed", "success"),
    ]
    marks = [b["external_id"] for m, _, b in gh.writes() if m == "POST"]
    assert len(marks) == 4 and marks[skip] == marks[skip + 1] == marks[skip + 2]
    assert pauses == [1]  # before the look-up that follows the second loss


def test_a_comment_create_lost_twice_is_made_again(gh, monkeypatch, pauses):
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.fail("POST", re.escape(COMMENTS) + "$", 502, times=2)
    make_bot(gh).create_or_update_comment("report")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "report"]
    assert [m for m, p, _ in gh.writes() if p == COMMENTS] == ["POST"] * 3
