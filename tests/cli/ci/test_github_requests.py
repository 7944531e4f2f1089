"""How the CI bot's requests meet GitHub's refusals and failures, against the stand-in GitHub server
with the real PyGithub client: a write that GitHub carried out but did not confirm is never sent
twice, an edit it did not carry out is sent again within a bound, and rate limits are waited out
within a bound."""

import json
import re
import time
import traceback

import github
import pytest

from kestrovan.cli.ci.github_bot import HEADER
from kestrovan.cli.ci.steps.base import BaseCIStep
from tests.cli.ci.github_bots import (
    CHECK_RUNS,
    COMMENTS,
    PULL,
    TIMEOUTS,
    Bare,
    Recorder,
    Twin,
    make_bot,
)
from tests.cli.ci.github_stub import DROPS, HTML_PAGE, TOKEN, install_fast_github


@pytest.fixture(autouse=True)
def _fresh_records():
    Recorder.seen.clear()
    Bare.seen.clear()


# A run of Recorder and Twin (each started, then concluded) and a comment written twice (created,
# then edited), and where in it a failure strikes: the method, the path, and how many of those
# requests pass first.
ROUTES = {
    "check-run create": ("POST", re.escape(CHECK_RUNS) + "$", 0),
    "check-run edit": ("PATCH", r"/check-runs/\d+$", 0),
    "check-run completion": ("PATCH", r"/check-runs/\d+$", 1),
    "comment create": ("POST", re.escape(COMMENTS) + "$", 0),
    "comment edit": ("PATCH", r"/issues/comments/\d+$", 0),
}
# The writes of that run when each is sent once.
WRITES_ONCE = [
    ("POST", CHECK_RUNS),
    ("POST", CHECK_RUNS),
    ("PATCH", "in_progress"),
    ("PATCH", "completed"),
    ("PATCH", "in_progress"),
    ("PATCH", "completed"),
    ("POST", COMMENTS),
    ("PATCH", "comment"),
]


def run_and_comment(gh):
    """The run of ROUTES; what it wrote, each write as WRITES_ONCE names it."""
    bot = make_bot(gh, [Recorder, Twin])
    bot.run_steps(transition="T")
    bot.create_or_update_comment("report")
    bot.create_or_update_comment("report, edited")
    assert [(r["name"], r["status"], r["conclusion"]) for r in gh.check_runs.values()] == [
        ("Recorder", "completed", "success"),
        ("Twin", "completed", "success"),
    ]
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "report, edited"]
    return [(m, b.get("status", "comment") if m == "PATCH" else p) for m, p, b in gh.writes()]


def strike(gh, route, fault, carry_out):
    method, path, skip = ROUTES[route]
    if fault == "late":
        gh.slow(method, path, 3, times=1, carry_out=carry_out, skip=skip)
    else:
        gh.fail(method, path, fault, {"message": "oops"}, times=1, skip=skip, carry_out=carry_out)


@pytest.mark.parametrize("fault", [500, 502, 503, 504, *DROPS, "late"])
@pytest.mark.parametrize("route", ROUTES)
def test_a_write_github_carried_out_but_did_not_confirm_is_never_sent_twice(
    gh, monkeypatch, pauses, route, fault
):
    """GitHub stores the write, then answers with a server error, drops the connection or answers
    too late: a create is looked up, an edit read back, and the run goes on as if GitHub had
    answered, every write sent once."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    strike(gh, route, fault, carry_out=True)
    assert run_and_comment(gh) == WRITES_ONCE
    # An edit is read back after the first pause; a create is looked up at once.
    assert pauses == ([] if route.endswith("create") else [1])


@pytest.mark.parametrize("fault", [500, 503, "reset", "garbled", "late"])
@pytest.mark.parametrize(
    "route, struck", [("check-run edit", 2), ("check-run completion", 3), ("comment edit", 7)]
)
def test_an_edit_github_did_not_carry_out_is_sent_again(
    gh, monkeypatch, pauses, route, struck, fault
):
    """The edit failed before GitHub made it: read back after the pause, it is sent once more."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    strike(gh, route, fault, carry_out=False)
    again = WRITES_ONCE[: struck + 1] + WRITES_ONCE[struck:]
    assert run_and_comment(gh) == again
    assert pauses == [1]


@pytest.mark.parametrize(
    "headers, waits",
    [
        # A pause that grows, within the bound: the next one, 32 s, would pass it.
        ({}, [1, 2, 4, 8, 16]),
        # A server that says for how long it is down is taken at its word, within the edit's
        # bound: each request counted at 60 s, no fifth wait and two more requests fit in 240 s.
        ({"Retry-After": "25"}, [25, 25, 25, 25]),
    ],
)
def test_an_edit_that_keeps_failing_is_given_up_within_the_bound(gh, pauses, mine, headers, waits):
    ours = gh.add_comment(17, HEADER + "old", **mine)
    gh.fail("PATCH", r"/issues/comments/\d+$", 503, {"message": "Unavailable"}, headers=headers)
    with pytest.raises(github.GithubException) as caught:
        make_bot(gh).create_or_update_comment("new")
    assert caught.value.status == 503 and ours["body"] == HEADER + "old"
    assert pauses == waits
    assert [m for m, _, _ in gh.writes()] == ["PATCH"] * (len(waits) + 1)
    # Read back after every pause.
    path = f"/repos/acme/shop-dbt/issues/comments/{ours['id']}"
    assert sum(1 for r in gh.requests if r.method == "GET" and r.path == path) == len(waits)


def test_a_completion_github_holds_is_not_sent_again_however_often_it_is_refused(gh, pauses):
    """The completion is stored, and every answer to it is a 502: read back, it stands."""
    gh.fail("PATCH", r"/check-runs/\d+$", 502, {"message": "Bad Gateway"}, skip=1, carry_out=True)
    make_bot(gh, [Recorder]).run_steps(transition="T")
    (run,) = gh.check_runs.values()
    assert (run["status"], run["conclusion"]) == ("completed", "success")
    assert [b for _, _, b in gh.writes()][1:] == [
        {"status": "in_progress"},
        {"status": "completed", "conclusion": "success"},
    ]
    assert pauses == [1]


class CompletedUnheard(BaseCIStep):
    """Its completion reached GitHub, but no answer reached the step, which then fails."""

    github = None

    def __init__(self):
        super().__init__(id="unheard", name="Unheard")

    def run(self):
        self.on_start()
        CompletedUnheard.github.check_runs[self.check_run.id].update(
            status="completed", conclusion="success"
        )
        raise RuntimeError("no answer to the completion")


def test_the_way_out_reads_each_check_run_and_leaves_a_completed_one_alone(gh):
    CompletedUnheard.github = gh
    bot = make_bot(gh, [CompletedUnheard, Bare])
    with pytest.raises(RuntimeError, match="no answer to the completion"):
        bot.run_steps()
    first, second = sorted(gh.check_runs)
    assert (gh.check_runs[first]["conclusion"], gh.check_runs[second]["conclusion"]) == (
        "success",
        "cancelled",
    )
    assert [b for _, p, b in gh.writes() if p.endswith(f"/{first}")] == [{"status": "in_progress"}]
    # Each read before its completion.
    tail = [(r.method, r.path) for r in gh.requests][-3:]
    assert tail == [
        ("GET", f"{CHECK_RUNS}/{first}"),
        ("GET", f"{CHECK_RUNS}/{second}"),
        ("PATCH", f"{CHECK_RUNS}/{second}"),
    ]


SECONDARY = {
    "message": "You have exceeded a secondary rate limit. Please wait a few minutes "
    "before you try again."
}


def rate_limited(gh, method, path, headers, status=403, times=1):
    gh.fail(method, path, status, SECONDARY, times=times, headers=headers)


@pytest.mark.parametrize(
    "method, path",
    [
        ("GET", r"/pulls/17$"),
        ("POST", r"/check-runs$"),
        ("PATCH", r"/check-runs/\d+$"),
        ("POST", r"/issues/17/comments$"),
        ("GET", r"^/user$"),
    ],
    ids=[
        "pull-request read",
        "check-run create",
        "check-run edit",
        "comment create",
        "identity read",
    ],
)
@pytest.mark.parametrize(
    "status, headers, waits",
    [
        (403, {"Retry-After": "3"}, [3]),
        (429, {"Retry-After": "3"}, [3]),
        # Without Retry-After, GitHub asks for at least a minute.
        (403, {}, [60]),
        (403, {"X-RateLimit-Remaining": "0"}, [60]),
        # Too many requests, without a word: a pause of the bot's own.
        (429, {}, [1]),
    ],
    ids=["403 Retry-After", "429 Retry-After", "403", "403 exhausted", "429"],
)
def test_a_secondary_rate_limit_is_waited_for_and_the_request_sent_again(
    gh, pauses, method, path, status, headers, waits
):
    rate_limited(gh, method, path, headers, status=status)
    bot = make_bot(gh, [Recorder])
    bot.run_steps(transition="T")
    bot.create_or_update_comment("report")
    assert pauses == waits
    sent = [r for r in gh.requests if r.method == method and re.search(path, r.path)]
    # Refused once, then carried out (the check run is edited twice: started, then concluded).
    assert len(sent) == (3 if method == "PATCH" else 2)
    (run,) = gh.check_runs.values()
    assert (run["status"], run["conclusion"]) == ("completed", "success")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "report"]
    # A rate-limited identity read is no sign of an Actions token: it is asked again.
    assert gh.comments[17][0]["user"] == {"login": "github-actions[bot]", "id": 1, "type": "Bot"}


def test_an_exhausted_rate_limit_is_waited_for_until_its_reset(gh, pauses):
    reset = int(time.time()) + 5
    rate_limited(
        gh, "POST", r"/check-runs$", {"X-RateLimit-Remaining": "0", "X-RateLimit-Reset": str(reset)}
    )
    make_bot(gh, [Recorder]).run_steps(transition="T")
    (waited,) = pauses
    assert 4 <= waited <= 7
    assert len(gh.check_runs) == 1


# What a refusal past the bound says before GitHub's own answer: the request, then why it was not
# sent again.
POST_COMMENT = "POST " + COMMENTS + ": "
PAST_THE_BOUND = POST_COMMENT + "{asked}, longer than the {bound} s a request may wait: "
PAST_THE_BOUND_AFTER = (
    POST_COMMENT
    + "{asked}; after the {waited} s waited already, that passes the {bound} s a request may wait: "
)


@pytest.mark.parametrize(
    "headers, status, times, waits, said",
    [
        # Waits that add up to the bound are taken; the next one would pass it and is not begun.
        (
            {"Retry-After": "20"},
            403,
            None,
            [20] * 9,
            PAST_THE_BOUND_AFTER.format(
                asked="GitHub asked to wait 20 s (Retry-After) before this request is sent again",
                waited=180,
                bound=180,
            ),
        ),
        (
            {"Retry-After": "181"},
            403,
            None,
            [],
            PAST_THE_BOUND.format(
                asked="GitHub asked to wait 181 s (Retry-After) before this request is sent again",
                bound=180,
            ),
        ),
        # A secondary limit without Retry-After: a minute, as GitHub asks, twice, then no more.
        (
            {},
            403,
            None,
            [60, 60, 60],
            PAST_THE_BOUND_AFTER.format(
                asked="GitHub asked to wait 60 s (its secondary rate limit) before this request "
                "is sent again",
                waited=180,
                bound=180,
            ),
        ),
        ({}, 403, 2, [60, 60], None),
        # An exhausted limit that does not say when it resets: a minute too.
        ({"X-RateLimit-Remaining": "0"}, 403, 1, [60], None),
        (
            {"X-RateLimit-Remaining": "0", "X-RateLimit-Reset": "4102444800"},
            403,
            None,
            [],
            re.compile(
                re.escape(POST_COMMENT)
                + r"GitHub asked to wait \d{10} s \(until its rate limit resets\) before this "
                r"request is sent again, longer than the 180 s a request may wait: 403 "
            ),
        ),
        # "Retry-After: 0" is no reason to send again at once.
        ({"Retry-After": "0"}, 429, 2, [1, 1], None),
        # Too many requests without a word on when: a pause that grows.
        ({}, 429, 3, [1, 2, 4], None),
        (
            {},
            429,
            None,
            [1, 2, 4, 8, 16],
            PAST_THE_BOUND_AFTER.format(
                asked="GitHub refused this request as too many, without saying when to try "
                "again, and the next pause would be 32 s",
                waited=31,
                bound=60,
            ),
        ),
        # A secondary limit is one whatever else the answer says of the primary one.
        ({"X-RateLimit-Remaining": "12", "X-RateLimit-Reset": "4102444800"}, 403, 1, [60], None),
    ],
)
def test_rate_limit_waits_are_bounded(gh, pauses, headers, status, times, waits, said):
    rate_limited(gh, "POST", r"/issues/17/comments$", headers, status=status, times=times)
    bot = make_bot(gh)
    if said is None:
        bot.create_or_update_comment("report")
        assert len(gh.comments[17]) == 1
    else:
        with pytest.raises(github.GithubException) as caught:
            bot.create_or_update_comment("report")
        assert caught.value.status == status and gh.comments[17] == []
        # The refusal names the wait GitHub asked for and the bound, then GitHub's own answer.
        text = str(caught.value)
        assert re.match(said, text) if isinstance(said, re.Pattern) else text.startswith(said)
        assert str(caught.value).endswith(f"{status} {json.dumps(SECONDARY)}")
        assert caught.value.data == SECONDARY and caught.value.headers is not None
    assert pauses == waits
    assert sum(1 for r in gh.requests if r.method == "POST") == len(waits) + 1


# The reads of a run (the pull request and its issue when the bot is made, who the token writes as,
# the comments) and what comes back instead of their answer.
READS = {
    "pull request": r"/pulls/17$",
    "issue": r"/issues/17$",
    "identity": r"^/user$",
    "comments": r"/issues/17/comments$",
}


@pytest.mark.parametrize("fault", ["broken JSON", "cut", "HTML"])
@pytest.mark.parametrize("read", READS)
def test_a_read_whose_answer_cannot_be_read_is_read_again(gh, monkeypatch, pauses, read, fault):
    """A 200 whose body ends early, within the length it gives or before it, or is an HTML page:
    the read is sent again after a pause, and the run goes on as if GitHub had answered: the
    comment of an earlier run is edited."""
    gh.users[TOKEN] = {"login": "octo-dev", "type": "User"}
    gh.add_comment(17, HEADER + "earlier", user="octo-dev", user_type="User")
    gh.fail("GET", READS[read], fault, times=1)
    bot = make_bot(gh, [Recorder])
    bot.run_steps(transition="T")
    bot.create_or_update_comment("report")
    assert bot._pull_request.head.sha == "feedc0de"
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "report"]
    assert gh.comments[17][0]["user"]["login"] == "octo-dev"
    assert sum(1 for r in gh.requests if r.method == "GET" and re.search(READS[read], r.path)) == 2
    assert pauses == [1]


def test_a_read_that_keeps_coming_back_unreadable_is_given_up_within_the_bound(gh, pauses):
    gh.fail("GET", r"/pulls/17$", "broken JSON")
    with pytest.raises(json.JSONDecodeError) as caught:
        make_bot(gh)
    assert pauses == [1, 2, 4, 8, 16]
    assert str(caught.value) == (
        f'GET {PULL}: an answer that is no JSON (\'{{"id": 12, "garbled\'): '
        "Unterminated string starting at: line 1 column 12 (char 11)"
    )


LONG = {"message": "Validation Failed: " + "\u017e" * 3000}
NO_JSON = f"an answer that is no JSON ({HTML_PAGE.decode()!r}): Expecting value: line 1 column 1"


@pytest.mark.parametrize(
    "method, path, fault, said",
    [
        ("GET", r"/pulls/17$", 404, f'GET {PULL}: 404 {{"message": "Not Found"}}'),
        (
            "GET",
            r"^/user$",
            "reset",
            "GET /user: the connection dropped: ('Connection aborted.', "
            "ConnectionResetError(104, 'Connection reset by peer'))",
        ),
        (
            "POST",
            r"/check-runs$",
            "reset",
            f"POST {CHECK_RUNS}: the connection dropped: ('Connection aborted.', "
            "ConnectionResetError(104, 'Connection reset by peer'))",
        ),
        (
            "PATCH",
            r"/check-runs/\d+$",
            403,
            f'PATCH {CHECK_RUNS}/1001: 403 {{"message": "Resource not accessible"}}',
        ),
        ("POST", r"/issues/17/comments$", 422, f"POST {COMMENTS}: 422 "),
        (
            "PATCH",
            r"/issues/comments/\d+$",
            "late",
            f"PATCH {COMMENTS.removesuffix('/17/comments')}/comments/1002: no answer in time: "
            "Read timed out. (read timeout=2)",
        ),
        # No answer to any of the client's tries of a read: a time-out all the same.
        ("GET", r"/pulls/17$", "never", f"GET {PULL}: no answer in time: Read timed out."),
        ("GET", r"/pulls/17$", "HTML", f"GET {PULL}: {NO_JSON}"),
        ("POST", r"/check-runs$", "HTML", f"POST {CHECK_RUNS}: {NO_JSON}"),
    ],
    ids=[
        "refused read",
        "dropped read",
        "dropped create",
        "refused edit",
        "long answer",
        "late",
        "read never answered",
        "read answered HTML",
        "create answered HTML",
    ],
)
def test_a_failure_names_its_request_and_what_came_back(
    gh, monkeypatch, pauses, method, path, fault, said
):
    """The method and route (no host, no query), the status when GitHub answered, and what came
    back, at most 500 characters of it."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.users[TOKEN] = {"login": "octo-dev", "type": "User"}
    if fault == "late":
        gh.slow(method, path, 3, carry_out=False)
    elif fault == "never":
        gh.slow(method, path, None)
    elif fault == 422:
        gh.fail(method, path, fault, LONG)
    elif fault == 403:
        gh.fail(method, path, fault, {"message": "Resource not accessible"})
    elif fault == 404:
        gh.fail(method, path, fault, {"message": "Not Found"})
    else:
        gh.fail(method, path, fault)
    with pytest.raises(Exception) as caught:  # noqa: B017  the type is the failure's own
        bot = make_bot(gh, [Recorder])
        bot.run_steps(transition="T")
        bot.create_or_update_comment("report")
        bot.create_or_update_comment("report, edited")
    text = str(caught.value)
    assert text.startswith(said), text
    if fault == 422:
        # GitHub's message, cut; the whole answer stays with the failure that caused this one.
        shown = caught.value.data["message"]
        assert len(shown) == 501 and shown.endswith("\u2026") and len(text) < 4000
        assert caught.value.status == 422 and caught.value.__cause__.data == LONG
    # Nor does the trace the program prints of it, its causes included, name the host.
    trace = "".join(traceback.format_exception(caught.value))
    for word in ("127.0.0.1", "ConnectionPool", "host=", TOKEN):
        assert word not in trace, trace
    # Of the type, status and answer of the failure, which caused it when GitHub answered; a
    # failure on the way, whose causes name the host, stands alone.
    cause = caught.value.__cause__
    if isinstance(fault, int) or fault == "HTML":
        assert type(caught.value) is type(cause)
    else:
        assert cause is None and caught.value.__suppress_context__


def every_request_takes_its_time_out(monkeypatch, gh, seconds=60):
    """A clock on which each request to the stand-in takes `seconds`, the client's whole wait for
    an answer, however quickly the stand-in answers."""
    monkeypatch.setattr(time, "monotonic", lambda: seconds * len(gh.requests))


@pytest.mark.parametrize("edit", ["comment", "check run"])
def test_an_edit_ends_within_its_bound_its_requests_waits_included(
    gh, monkeypatch, pauses, mine, edit
):
    """A GitHub that lets every edit and read-back go unanswered: each request counts at the 60 s
    its client waits, and no read-back and resend that could end past the 240 s bound is begun.
    The first edit, a pause, one read-back and one resend: 181 s."""
    every_request_takes_its_time_out(monkeypatch, gh)
    if edit == "comment":
        ours = gh.add_comment(17, HEADER + "old", **mine)
        target = f"/repos/acme/shop-dbt/issues/comments/{ours['id']}"
        bot = make_bot(gh)
        start = len(gh.requests) + 2  # after GET /user and the listing
        call = lambda: bot.create_or_update_comment("new")  # noqa: E731
    else:
        bot = make_bot(gh, [Recorder])
        start = len(gh.requests) + 1  # after the create
        target = CHECK_RUNS + "/1001"
        call = lambda: bot.run_steps(transition="T")  # noqa: E731
    gh.fail("PATCH", re.escape(target) + "$", "reset")
    gh.fail("GET", re.escape(target) + "$", "reset")
    with pytest.raises(Exception, match=f"^PATCH {re.escape(target)}: the connection dropped"):
        call()
    # (For a check run, the completion on the way out follows, as best effort.)
    edit_requests = [r.brief for r in gh.requests[start:] if r.path == target][:3]
    assert edit_requests == [("PATCH", target), ("GET", target), ("PATCH", target)]
    if edit == "comment":
        assert len(gh.requests) == start + 3
    assert pauses == [1]
    assert 60 * len(edit_requests) + sum(pauses) <= 240


def test_an_edit_github_never_answers_is_read_back_in_one_try_each_time(
    gh, monkeypatch, pauses, mine
):
    """Time-outs of 1 s and answers 3 s late: the edit and each read-back are single tries, and the
    edit gives up when its pauses reach their bound."""
    install_fast_github(monkeypatch, timeout={15: 1, 60: 1, 5: 1})
    ours = gh.add_comment(17, HEADER + "old", **mine)
    target = f"/repos/acme/shop-dbt/issues/comments/{ours['id']}"
    gh.slow("PATCH", re.escape(target) + "$", 3, carry_out=False)
    gh.slow("GET", re.escape(target) + "$", 3, carry_out=False)
    started = time.monotonic()
    with pytest.raises(Exception, match=f"^PATCH {re.escape(target)}: no answer in time"):
        make_bot(gh).create_or_update_comment("new")
    took = time.monotonic() - started
    sent = [r.method for r in gh.requests if r.path == target]
    assert sent == ["PATCH"] + ["GET", "PATCH"] * 5
    assert pauses == [1, 2, 4, 8, 16]
    assert took + sum(pauses) <= 240 and ours["body"] == HEADER + "old"
