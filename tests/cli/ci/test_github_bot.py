"""The GitHub CI bot against the stand-in GitHub server, with the real PyGithub client."""

import json
import logging
import re
import time
import warnings

import github
import pytest

from kestrovan.cli.ci.github_bot import HEADER, CIConfig, GithubCIBot
from kestrovan.cli.ci.steps.base import BaseCIStep
from tests.cli.ci.github_bots import (
    BOTS,
    CHECK_RUNS,
    COMMENTS,
    ISSUE,
    PULL,
    TIMEOUTS,
    Bare,
    Exploding,
    Recorder,
    Twin,
    make_bot,
)
from tests.cli.ci.github_stub import (
    ACTIONS_BOT,
    TOKEN,
    GithubStub,
    install_fast_github,
    pull_request_event,
)


def test_construction_fetches_pull_request_and_issue(gh):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)  # the client's current interface
        bot = make_bot(gh)
    assert gh.brief() == [("GET", PULL), ("GET", ISSUE)]
    assert {r.authorization for r in gh.requests} == {"token " + TOKEN}
    assert bot._pull_request.head.sha == "feedc0de"
    assert bot._token == TOKEN and bot.queued_ci_steps == []
    assert TOKEN not in repr(bot)


def test_client_choice(gh, monkeypatch):
    client = gh.client(TOKEN)
    built = []
    monkeypatch.setattr(github, "Github", lambda **kw: built.append(kw) or _FakeClient())
    bot = GithubCIBot(token=TOKEN, config=CIConfig([]), event=pull_request_event(), client=client)
    assert built == [] and bot._client is client and bot._token == TOKEN

    for url in ("", None):  # no URL: the client's own default endpoint
        built.clear()
        GithubCIBot(
            token=TOKEN, config=CIConfig([]), event=pull_request_event(), github_api_url=url
        )
        # Reads, writes and the completions on the way out: writes wait longest for an answer.
        reads, writes, clean_up = built
        assert set(reads) == {"auth", "timeout", "retry"} and reads["auth"].token == TOKEN
        assert (reads["timeout"], writes["timeout"], clean_up["timeout"]) == (15, 60, 5)
        assert writes["lazy"] is True and clean_up["lazy"] is True
        assert all(kw["auth"].token == TOKEN for kw in built)
        # Only reads are tried again by the client; a write, and its read-back, is one try.
        assert reads["retry"].allowed_methods == {"GET", "HEAD"}
        assert writes["retry"] == clean_up["retry"] == 0
    GithubCIBot(
        token=TOKEN, config=CIConfig([]), event=pull_request_event(), github_api_url="http://h:1"
    )
    assert {kw["base_url"] for kw in built[-3:]} == {"http://h:1"}


def test_event_from_environment(gh, tmp_path, monkeypatch):
    path = tmp_path / "event.json"
    path.write_text(
        json.dumps(
            {"review": {"pull_request_url": "https://api.github.com/repos/acme/shop-dbt/pulls/17"}}
        )
    )
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    bot = GithubCIBot(token=TOKEN, config=CIConfig([]), github_api_url=gh.base_url)
    assert bot._event.is_review and bot.ci_schema == "kestrovan_ci_acme_shop_dbt_17"


class _FakeRepo:
    def get_pull(self, number):
        return None

    def get_issue(self, number):
        return None


class _FakeClient:
    lazy = False

    def withLazy(self, lazy):
        client = _FakeClient()
        client.lazy = lazy
        return client

    def get_repo(self, path):
        assert self.lazy is True
        return _FakeRepo()


@pytest.mark.parametrize(
    "owner, repo, number, schema",
    [
        ("Data-Team", "dbt.models", 42, "kestrovan_ci_Data_Team_dbt_models_42"),
        ("acme", "shop-dbt", 17, "kestrovan_ci_acme_shop_dbt_17"),
        ("a.b-c", "x_y", 1, "kestrovan_ci_a_b_c_x_y_1"),
    ],
)
def test_ci_schema(owner, repo, number, schema):
    bot = GithubCIBot(
        token=TOKEN,
        config=CIConfig([]),
        event=pull_request_event(owner, repo, number),
        client=_FakeClient(),
    )
    assert bot.ci_schema == schema


@pytest.mark.parametrize("owner", ["acme;drop", "ac me", "acmé", 'a"b'])
def test_ci_schema_refuses_other_characters(owner):
    bot = GithubCIBot(
        token=TOKEN, config=CIConfig([]), event=pull_request_event(owner), client=_FakeClient()
    )
    with pytest.raises(ValueError, match="only letters, digits and underscores"):
        _ = bot.ci_schema


def test_comment_created_once_then_edited(gh):
    bot = make_bot(gh)
    bot.create_or_update_comment("first")
    bot.create_or_update_comment("second")
    # Who the token writes as is asked once: an Actions token may not read it, and no comment is
    # known to be its own until the author of the one it wrote says who it is.
    assert gh.brief()[2:] == [
        ("GET", "/user"),
        ("POST", COMMENTS),
        ("GET", COMMENTS),
        ("PATCH", gh.brief()[-1][1]),
    ]
    assert gh.brief()[-1][1].startswith("/repos/acme/shop-dbt/issues/comments/")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "second"]
    assert HEADER == "# Kestrovan CI \U0001f4bf\n\n"


def test_comment_found_on_a_later_page(gh, mine):
    for i in range(4):
        gh.add_comment(17, f"chatter {i}")
    ours = gh.add_comment(17, HEADER + "old", **mine)
    later = gh.add_comment(17, HEADER + "also ours, later", **mine)
    near_miss = gh.add_comment(17, "# Kestrovan CI \U0001f4bf\nnot ours")
    bot = make_bot(gh)
    bot.create_or_update_comment("")
    # Two of the bot's own: the first listed shows the contents, the later one (no copy of a
    # report) stays as it was.
    assert ours["body"] == HEADER  # empty contents: the header alone
    assert later["body"] == HEADER + "also ours, later" and later in gh.comments[17]
    assert near_miss["body"].endswith("not ours")
    ours_path = f"/repos/acme/shop-dbt/issues/comments/{ours['id']}"
    assert [b for b in gh.brief() if b[0] != "GET"] == [("PATCH", ours_path)]
    assert sum(1 for r in gh.requests if r.path == COMMENTS) == 4  # pages of two


def test_near_miss_header_gets_a_new_comment(gh):
    gh.add_comment(17, "# Kestrovan CI \U0001f4bf\n")
    make_bot(gh).create_or_update_comment("x")
    assert [c["body"] for c in gh.comments[17]] == ["# Kestrovan CI \U0001f4bf\n", HEADER + "x"]


def test_failed_edit_creates_nothing(gh, mine):
    gh.add_comment(17, HEADER + "old", **mine)
    gh.fail("PATCH", r"/issues/comments/", 422, {"message": "Validation Failed"})
    bot = make_bot(gh)
    with pytest.raises(github.GithubException) as caught:
        bot.create_or_update_comment("new")
    assert caught.value.status == 422
    assert not any(r.method == "POST" for r in gh.requests)


@pytest.mark.parametrize("char", ["y", "\u0416", "\U0001f4bf"])
def test_long_comment_is_cut_to_githubs_limit(gh, char):
    """GitHub counts a comment body in characters, whatever their bytes."""
    bot = make_bot(gh)
    fits = char * (65536 - len(HEADER))
    bot.create_or_update_comment(fits)
    assert gh.comments[17][0]["body"] == HEADER + fits
    bot.create_or_update_comment(fits + char)
    body = gh.comments[17][0]["body"]
    assert len(body) == 65536 and body.startswith(HEADER + char * 3)
    assert body.endswith(char + "\n\u2026")


@pytest.fixture(autouse=True)
def _fresh_records():
    Recorder.seen.clear()
    Bare.seen.clear()


def test_run_steps_queues_all_then_runs_with_declared_inputs(gh):
    bot = make_bot(gh, [Recorder, Bare])
    # A commit pushed meanwhile does not change the check runs' commit.
    gh.pulls[17]["head_sha"] = "newer"
    bot.run_steps(transition="T", retry=True, ci_schema="caller's own", unused=1)
    assert Recorder.seen == [
        {"transition": "T", "ci_schema": "kestrovan_ci_acme_shop_dbt_17", "retry": True}
    ]
    assert Bare.seen == [True]
    writes = gh.writes()
    assert [(m, p) for m, p, _ in writes[:2]] == [("POST", CHECK_RUNS)] * 2
    # Each create carries a mark of its own, by which it is told from any other.
    marks = [b.pop("external_id") for _, _, b in writes[:2]]
    assert all(re.fullmatch(r"kestrovan-[0-9a-f]{32}", m) for m in marks) and len(set(marks)) == 2
    assert [b for _, _, b in writes[:2]] == [
        {"name": "Recorder", "head_sha": "feedc0de", "status": "queued"},
        {"name": "Bare", "head_sha": "feedc0de", "status": "queued"},
    ]
    first = min(gh.check_runs)
    assert writes[2:] == [
        ("PATCH", f"{CHECK_RUNS}/{first}", {"status": "in_progress"}),
        ("PATCH", f"{CHECK_RUNS}/{first}", {"status": "completed", "conclusion": "success"}),
    ]
    assert [type(s) for s in bot.queued_ci_steps] == [Recorder, Bare]
    assert [s.check_run.id for s in bot.queued_ci_steps] == sorted(gh.check_runs)


def test_run_steps_without_steps(gh):
    make_bot(gh).run_steps(transition="T")
    assert gh.brief() == [("GET", PULL), ("GET", ISSUE)]


def test_missing_required_input_fails_the_call(gh):
    with pytest.raises(TypeError, match="transition"):
        make_bot(gh, [Recorder]).run_steps()


def unfinished_summary(error):
    return f"The CI run ended on an error before this check finished:\n\n```\n{error}\n```"


def test_a_failing_step_completes_every_open_check_run_once(gh):
    bot = make_bot(gh, [Exploding, Bare, Bare])
    with pytest.raises(RuntimeError, match="step broke"):
        bot.run_steps()
    assert Bare.seen == []
    # The step that raised failed; the ones it kept from running were cancelled.
    assert [
        (r["name"], r["status"], r["conclusion"], r["output"]["title"])
        for r in gh.check_runs.values()
    ] == [
        ("Boom", "completed", "failure", "Boom did not finish"),
        ("Bare", "completed", "cancelled", "Bare did not finish"),
        ("Bare", "completed", "cancelled", "Bare did not finish"),
    ]
    summaries = {r["output"]["summary"] for r in gh.check_runs.values()}
    assert summaries == {unfinished_summary("RuntimeError: step broke")}
    completions = [p for m, p, b in gh.writes() if m == "PATCH" and "conclusion" in b]
    assert sorted(completions) == sorted(f"{CHECK_RUNS}/{i}" for i in gh.check_runs)


class ConcludesThenRaises(BaseCIStep):
    def __init__(self):
        super().__init__(id="concluded", name="Concluded")

    def run(self):
        self.on_start()
        self.on_fail()
        raise ValueError("after the conclusion")


def test_a_concluded_check_run_is_not_touched_again(gh):
    bot = make_bot(gh, [ConcludesThenRaises, Bare])
    with pytest.raises(ValueError, match="after the conclusion"):
        bot.run_steps()
    first, second = sorted(gh.check_runs)
    assert [b for _, p, b in gh.writes() if p == f"{CHECK_RUNS}/{first}"] == [
        {"status": "in_progress"},
        {"status": "completed", "conclusion": "failure"},
    ]
    assert gh.check_runs[second]["conclusion"] == "cancelled"


def test_completing_is_best_effort_and_the_run_error_stands(gh, pauses):
    # GitHub refuses the completion of the second check run, each time it is sent: the third is
    # still completed, and the step's own error is the one raised.
    gh.fail("PATCH", r"/check-runs/1002$", 500, {"message": "Server Error"})
    bot = make_bot(gh, [Exploding, Bare, Bare])
    with pytest.raises(RuntimeError, match="step broke"):
        bot.run_steps()
    assert [r["status"] for r in gh.check_runs.values()] == ["completed", "queued", "completed"]
    assert pauses == [1, 2, 4, 8, 16]


SECONDARY_LIMIT = {"message": "You have exceeded a secondary rate limit."}


def create_answered_502(gh, stored):
    """The first check-run create is answered 502, after GitHub stored it or before."""
    gh.fail(
        "POST",
        re.escape(CHECK_RUNS) + "$",
        502,
        {"message": "Bad Gateway"},
        times=1,
        carry_out=stored,
    )


@pytest.mark.parametrize(
    "fault, waits",
    [
        ((502, {"message": "Bad Gateway"}, {}), [1]),
        ((403, SECONDARY_LIMIT, {"Retry-After": "3"}), [3]),
        ((429, SECONDARY_LIMIT, {}), [1]),
    ],
    ids=["502", "403 rate limit", "429"],
)
def test_a_completion_on_the_way_out_is_sent_again_as_any_completion(gh, pauses, fault, waits):
    status, body, headers = fault
    gh.fail("PATCH", r"/check-runs/1002$", status, body, times=1, headers=headers)
    bot = make_bot(gh, [Exploding, Bare])
    with pytest.raises(RuntimeError, match="step broke"):
        bot.run_steps()
    assert gh.open_check_runs() == []
    assert [r["conclusion"] for r in gh.check_runs.values()] == ["failure", "cancelled"]
    assert pauses == waits


def test_the_way_out_ends_within_its_bound(gh, monkeypatch, pauses):
    """A GitHub that takes every read and completion of the way out to the 5 s its client waits
    and then drops it: each is sent again as any completion, and all of them end within 60 s."""
    gh.fail("PATCH", r"/check-runs/\d+$", "reset", skip=1)  # all but the first step's start
    gh.fail("GET", r"/check-runs/\d+$", "reset")
    # Each request takes 5 s, each pause as long as it is.
    monkeypatch.setattr(time, "monotonic", lambda: 5 * len(gh.requests) + sum(pauses))
    bot = make_bot(gh, [Exploding, Bare, Bare])
    with pytest.raises(RuntimeError, match="step broke"):
        bot.run_steps()
    way_out = gh.requests.index(
        next(r for r in gh.requests if r.method == "GET" and "/1001" in r.path)
    )
    sent = len(gh.requests) - way_out
    assert sent > 6 and 5 * sent + sum(pauses) <= 60
    assert [r["status"] for r in gh.check_runs.values()] == ["in_progress", "queued", "queued"]


@pytest.mark.parametrize(
    "look_up",
    [
        # A first try and the client's three more, each answered 502: looked up again after a
        # pause.
        (502, 4),
        # Looked up again after a pause, twice.
        (502, 8),
        # Read again.
        ("HTML", 1),
    ],
    ids=["look-up 502 on every try", "two look-ups failing", "look-up answered HTML"],
)
def test_a_stored_create_whose_look_up_fails_is_looked_up_again(gh, monkeypatch, pauses, look_up):
    """GitHub stores the first check-run create and answers 502; the look-up that follows fails.
    It is looked up again after a pause, within the create's bound, and the stored check run is
    found: the run ends as if GitHub had answered, one check run per step."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    create_answered_502(gh, stored=True)
    fault, times = look_up
    gh.fail("GET", r"/commits/feedc0de/check-runs$", fault, times=times)
    make_bot(gh, [Recorder, Twin]).run_steps(transition="T")
    assert [r["conclusion"] for r in gh.check_runs.values()] == ["success", "success"]
    assert [r.method for r in gh.requests].count("POST") == len(gh.check_runs) == 2


def test_a_failed_create_completes_the_check_runs_made_before(gh, monkeypatch):
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.fail("POST", r"/check-runs$", 422, {"message": "Invalid"}, skip=1)
    bot = make_bot(gh, [Bare, Bare])
    with pytest.raises(github.GithubException):
        bot.run_steps()
    (made,) = gh.check_runs.values()
    assert (made["status"], made["conclusion"]) == ("completed", "cancelled")
    assert "422" in made["output"]["summary"] and Bare.seen == []


def test_a_refused_schema_name_queues_no_check_run(monkeypatch):
    install_fast_github(monkeypatch)
    with GithubStub(repo="shop+dbt") as stub:
        stub.add_pull(17)
        bot = GithubCIBot(
            token=TOKEN,
            config=CIConfig([Bare, Bare]),
            event=pull_request_event(repo="shop+dbt"),
            github_api_url=stub.base_url,
        )
        with pytest.raises(ValueError, match="only letters, digits and underscores"):
            bot.run_steps(transition="T")
        assert stub.writes() == [] and stub.check_runs == {}
    assert Bare.seen == [] and bot.queued_ci_steps == []


def test_failing_check_run_creation_runs_nothing(gh):
    gh.fail("POST", r"/check-runs$", 422, {"message": "Invalid"}, times=None)
    bot = make_bot(gh, [Bare])
    with pytest.raises(github.GithubException):
        bot.run_steps()
    assert Bare.seen == [] and bot.queued_ci_steps == []


@pytest.mark.parametrize("status", [401, 404])
def test_token_never_in_bodies_logs_or_errors(status, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    with GithubStub() as gh:
        from tests.cli.ci.github_stub import install_fast_github

        install_fast_github(monkeypatch)
        gh.add_pull(17)
        bot = make_bot(gh, [Recorder])
        bot.run_steps(transition="T")
        bot.create_or_update_comment("text with the token " + TOKEN + " and ?token=abc&x=1")
        bot.queued_ci_steps[0].update_github_check_output("T", "dbt said " + TOKEN, "and " + TOKEN)
        gh.fail("GET", r"/pulls/17$", status, {"message": "Bad credentials"})
        with pytest.raises(github.GithubException) as caught:
            make_bot(gh)
    assert all(r.authorization == "token " + TOKEN for r in gh.requests)
    assert TOKEN not in json.dumps([r.body for r in gh.requests])
    assert "token=***&x=1" in gh.comments[17][0]["body"]
    assert gh.requests[-2].body == {
        "output": {"title": "T", "summary": "dbt said ***", "text": "and ***"}
    }
    assert TOKEN not in caplog.text and "GET" in caplog.text  # the client's own request log
    assert TOKEN not in str(caught.value)


class Second(BaseCIStep):
    def __init__(self):
        super().__init__(id="second", name="Second")

    def run(self):
        pass


# What GitHub may answer to a create that it carried out all the same.
ANSWERED_LATE = lambda gh, path, times: gh.slow("POST", path, 3, times=times)  # noqa: E731
ANSWERED_5XX = {
    status: lambda gh, path, times, status=status: gh.fail(
        "POST", path, status, {"message": "Bad Gateway"}, times=times, carry_out=True
    )
    for status in (502, 504)
}


@pytest.mark.parametrize(
    "fault",
    [ANSWERED_LATE, ANSWERED_5XX[502], ANSWERED_5XX[504]],
    ids=["answered late", "stored, then 502", "stored, then 504"],
)
@pytest.mark.parametrize("call", ["comment", "check run"])
def test_a_create_done_but_not_confirmed_is_looked_up_and_not_made_again(
    gh, monkeypatch, pauses, call, fault
):
    """GitHub makes the comment, or both check runs, but answers too late or with a gateway
    error: the bot finds what it made and goes on with it, and never sends the create again."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    path = COMMENTS if call == "comment" else CHECK_RUNS
    fault(gh, re.escape(path) + "$", 1 if call == "comment" else 2)
    bot = make_bot(gh, [Recorder, Twin])
    if call == "comment":
        bot.create_or_update_comment("report")
        bot.create_or_update_comment("report, edited")
        assert [c["body"] for c in gh.comments[17]] == [HEADER + "report, edited"]
        assert [m for m, p, _ in gh.writes()] == ["POST", "PATCH"]
    else:
        bot.run_steps(transition="T")
        assert [(r["name"], r["status"], r["conclusion"]) for r in gh.check_runs.values()] == [
            ("Recorder", "completed", "success"),
            ("Twin", "completed", "success"),
        ]
        assert [p for m, p, _ in gh.writes() if m == "POST"] == [CHECK_RUNS] * 2
        # Each looked up after its create, and once more on the way out.
        lookups = [r for r in gh.requests if r.path.endswith("/commits/feedc0de/check-runs")]
        assert [r.query["check_name"] for r in lookups] == ["Recorder", "Twin"] * 2
        assert len(Recorder.seen) == 2
    assert pauses == []


@pytest.mark.parametrize("stored", [True, False], ids=["stored", "not stored"])
def test_an_earlier_check_run_of_the_same_name_is_never_taken_for_the_new_one(
    gh, monkeypatch, pauses, stored
):
    """An earlier run left a check run of the same name on the commit, one queued and one
    completed: after a create answered 502 the bot takes only a check run its creates made."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    earlier = [
        gh.add_check_run("Recorder", "feedc0de", status=status)
        for status in ("queued", "completed")
    ]
    create_answered_502(gh, stored)
    bot = make_bot(gh, [Recorder])
    bot.run_steps(transition="T")
    # Not stored, it is made once more, and that one is taken.
    posts = [p for m, p, _ in gh.writes() if m == "POST"]
    assert posts == [CHECK_RUNS] * (1 if stored else 2)
    (made,) = [r for r in gh.check_runs.values() if r not in earlier]
    assert (made["status"], made["conclusion"]) == ("completed", "success")
    assert [r["status"] for r in earlier] == ["queued", "completed"]
    assert not any(
        m == "PATCH" and p.endswith(f"/{r['id']}") for m, p, _ in gh.writes() for r in earlier
    )


def test_a_write_may_take_longer_than_a_read(gh, monkeypatch):
    install_fast_github(monkeypatch, timeout={15: 1, 60: 4, 5: 1})
    gh.slow("POST", re.escape(COMMENTS) + "$", 2)
    make_bot(gh).create_or_update_comment("report")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "report"]
    assert [r.method for r in gh.requests if r.path == COMMENTS] == ["POST"]


@pytest.mark.parametrize("answer", ["late, never made", "500", "reset, never made"])
@pytest.mark.parametrize("call", ["comment", "check run"])
def test_a_failed_create_is_never_sent_blindly(gh, monkeypatch, pauses, call, answer):
    """A create that GitHub never carries out, answered too late, with a server error or with the
    connection reset: looked up, and shown not held, it is sent again, until its bound. Nothing is
    made, and the call fails with what went wrong."""
    import requests

    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    path = COMMENTS if call == "comment" else CHECK_RUNS
    if answer == "500":
        gh.fail("POST", re.escape(path) + "$", 500, {"message": "Server Error"})
    elif answer == "reset, never made":
        gh.fail("POST", re.escape(path) + "$", "reset")
    else:
        gh.slow("POST", re.escape(path) + "$", 3, carry_out=False)
    bot = make_bot(gh, [Recorder, Second])
    expected = {
        "500": github.GithubException,
        "late, never made": requests.exceptions.ReadTimeout,
        "reset, never made": requests.exceptions.ConnectionError,
    }[answer]
    with pytest.raises(expected) as caught:
        if call == "comment":
            bot.create_or_update_comment("report")
        else:
            bot.run_steps(transition="T")
    if answer == "500":
        assert caught.value.status == 500
    elif answer == "reset, never made":
        assert "Connection reset by peer" in str(caught.value)
    else:
        assert "Read timed out" in str(caught.value)
    # Looked up before it is sent again, each time, and made again within the create's bound,
    # after pauses that grow.
    look_up = COMMENTS if call == "comment" else "/repos/acme/shop-dbt/commits/feedc0de/check-runs"
    sequence = [b for b in gh.brief() if b[0] == "POST" or b[1] == look_up]
    posts = [i for i, b in enumerate(sequence) if b[0] == "POST"]
    assert len(posts) >= 3 and all(b - a >= 2 for a, b in zip(posts, posts[1:], strict=False))
    assert pauses and pauses == [2**i for i in range(len(pauses))]
    assert gh.comments[17] == [] and gh.check_runs == {}
    assert Recorder.seen == []


def test_a_read_is_tried_again_with_a_growing_pause(gh, pauses):
    gh.fail("GET", r"/pulls/17$", 503, {"message": "Unavailable"}, times=1)
    bot = make_bot(gh)
    assert bot._pull_request.head.sha == "feedc0de"
    assert gh.brief() == [("GET", PULL), ("GET", PULL), ("GET", ISSUE)]

    gh.requests.clear()
    gh.fail("GET", r"/issues/17$", 502, {"message": "Bad Gateway"}, times=None)
    with pytest.raises(github.GithubException) as caught:
        make_bot(gh)
    assert caught.value.status == 502  # the last answer, after three more tries
    assert gh.brief() == [("GET", PULL)] + [("GET", ISSUE)] * 4
    assert pauses == [1.0, 2.0]


@pytest.mark.parametrize("personal", [False, True], ids=["Actions token", "personal token"])
def test_only_a_comment_of_the_tokens_own_identity_is_edited(gh, personal):
    """A contributor's comment that begins with the header, listed before the bot's own, stays
    theirs; so does one by the identity of the other kind of token. (The Actions token's identity
    is the app its check runs name.)"""
    me = {"login": "octo-dev", "type": "User"} if personal else ACTIONS_BOT
    other = ACTIONS_BOT if personal else {"login": "octo-dev", "type": "User"}
    if personal:
        gh.users[TOKEN] = me
    contributor = gh.add_comment(17, HEADER + "made to look like the report")
    not_mine = gh.add_comment(17, HEADER + "old", user=other["login"], user_type=other["type"])
    # The same login as another kind of user is someone else.
    look_alike = gh.add_comment(
        17, HEADER + "old", user=me["login"], user_type="Bot" if me["type"] == "User" else "User"
    )
    mine = gh.add_comment(17, HEADER + "old", user=me["login"], user_type=me["type"])
    bot = make_bot(gh, [Bare])
    bot.run_steps()
    bot.create_or_update_comment("report")
    bot.create_or_update_comment("report, again")
    assert mine["body"] == HEADER + "report, again"
    assert contributor["body"] == HEADER + "made to look like the report"
    assert not_mine["body"] == look_alike["body"] == HEADER + "old"
    assert gh.foreign_edits == [] and len(gh.comments[17]) == 4
    assert [r.path for r in gh.requests].count("/user") == 1  # asked once per bot


@pytest.mark.parametrize("personal", [False, True], ids=["Actions token", "personal token"])
def test_with_only_a_contributors_comment_the_bot_writes_its_own(gh, personal):
    if personal:
        gh.users[TOKEN] = {"login": "octo-dev", "type": "User"}
    contributor = gh.add_comment(17, HEADER + "theirs")
    make_bot(gh).create_or_update_comment("report")
    assert contributor["body"] == HEADER + "theirs" and gh.foreign_edits == []
    created = gh.comments[17][1]
    assert created["body"] == HEADER + "report"
    assert created["user"]["login"] == ("octo-dev" if personal else "github-actions[bot]")


def test_a_github_apps_runs_find_their_comment_again(gh):
    """An App's installation token may not read GET /user, and its comments are its app's
    `<slug>[bot]`, a Bot, the app its check runs name: three runs leave one comment of the bot's,
    and a person's comment that begins with the header, listed first, stays theirs."""
    gh.apps[TOKEN] = "kestrovan-ci[bot]"
    contributor = gh.add_comment(17, HEADER + "made to look like the report")
    for run in range(3):
        bot = make_bot(gh, [Bare])
        bot.run_steps()
        bot.create_or_update_comment(f"report {run}")
    assert [(c["user"]["login"], c["body"]) for c in gh.comments[17]] == [
        ("someone", HEADER + "made to look like the report"),
        ("kestrovan-ci[bot]", HEADER + "report 2"),
    ]
    assert contributor["user"]["type"] == "User" and gh.foreign_edits == []


@pytest.mark.parametrize("personal", [False, True], ids=["Actions token", "personal token"])
def test_a_lost_create_never_takes_a_contributors_comment_for_the_bots(
    gh, monkeypatch, pauses, personal
):
    """The create is answered 502 before GitHub stores it: the look-up passes over a contributor's
    comment with the same header (and body), and the comment is made once more."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    if personal:
        gh.users[TOKEN] = {"login": "octo-dev", "type": "User"}
    contributor = gh.add_comment(17, HEADER + "report")
    gh.fail("POST", re.escape(COMMENTS) + "$", 502, {"message": "Bad Gateway"}, times=1)
    make_bot(gh).create_or_update_comment("report")
    assert [(c["user"]["type"], c["body"]) for c in gh.comments[17]] == [
        ("User", HEADER + "report"),
        ("User" if personal else "Bot", HEADER + "report"),
    ]
    assert contributor["user"]["login"] == "someone" and gh.foreign_edits == []


def test_an_unreadable_identity_for_another_reason_is_an_error(gh):
    gh.fail("GET", r"^/user$", 401, {"message": "Bad credentials"})
    gh.add_comment(17, HEADER + "old", **BOTS)
    with pytest.raises(github.GithubException) as caught:
        make_bot(gh).create_or_update_comment("report")
    assert caught.value.status == 401 and gh.writes() == []


@pytest.mark.parametrize("fault", [500, "reset", "broken JSON", "late"])
@pytest.mark.parametrize("which", ["first", "later"])
def test_a_check_run_create_github_did_not_store_is_made_once_more(
    gh, monkeypatch, pauses, which, fault
):
    """GitHub never stored the create (its answer a server error, a reset, a body cut short, or
    none in time): looked up and not found, it is made once more, and the run ends as if GitHub
    had answered, one check run per step, each completed once."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    skip = 0 if which == "first" else 1
    if fault == "late":
        gh.slow("POST", re.escape(CHECK_RUNS) + "$", 3, times=1, carry_out=False, skip=skip)
    else:
        gh.fail("POST", re.escape(CHECK_RUNS) + "$", fault, times=1, skip=skip)
    make_bot(gh, [Recorder, Twin]).run_steps(transition="T")
    assert [(r["name"], r["status"], r["conclusion"]) for r in gh.check_runs.values()] == [
        ("Recorder", "completed", "success"),
        ("Twin", "completed", "success"),
    ]
    assert [p for m, p, _ in gh.writes() if m == "POST"] == [CHECK_RUNS] * 3
    marks = [b["external_id"] for m, _, b in gh.writes() if m == "POST"]
    assert marks[skip] == marks[skip + 1]  # made again under the same mark
    # Looked up before it is made again, and after, and once more on the way out.
    lookups = [r for r in gh.requests if r.path.endswith("/commits/feedc0de/check-runs")]
    assert len(lookups) == 3


class Reporter(Recorder):
    """A step that records and reports its output before it concludes."""

    def run(self, transition, ci_schema, retry=False):
        self.on_start()
        self.update_github_check_output("Recorded", "all well")
        self.on_success()


@pytest.mark.parametrize(
    "stored_late",
    [True, ("PATCH", r"/check-runs/\d+$")],
    ids=["before the last look-up", "after the last look-up"],
)
def test_a_create_github_stored_late_is_completed_too(gh, monkeypatch, pauses, stored_late):
    """GitHub stores the first create only after the bot looked for it and made it again: before
    the look-up that follows the second create, which finds both, or after it, when the way out
    looks the mark up once more. The newer of the two reports the check, as GitHub shows it: stored
    first, the older is completed as neutral, naming the newer; stored last, it is the newer, and
    takes the result of the one that reported the check. None stays queued."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.fail("POST", re.escape(CHECK_RUNS) + "$", "reset", times=1, stored_late=stored_late)
    bot = make_bot(gh, [Reporter, Twin])
    bot.run_steps(transition="T")
    assert gh.open_check_runs() == []
    first, twin = [s.check_run.id for s in bot.queued_ci_steps]
    (late,) = [r for i, r in gh.check_runs.items() if i not in (first, twin)]
    reported = gh.check_runs[first]
    assert late["external_id"] == reported["external_id"] != gh.check_runs[twin]["external_id"]
    assert reported["conclusion"] == gh.check_runs[twin]["conclusion"] == "success"
    assert reported["output"] == {"title": "Recorded", "summary": "all well"}
    if stored_late is True:
        assert late["id"] < first
        assert (late["conclusion"], late["output"]["title"]) == (
            "neutral",
            "Recorder was made twice",
        )
        assert f"check run {first} reports this check" in late["output"]["summary"]
    else:
        assert late["id"] > first
        assert (late["conclusion"], late["output"]) == ("success", reported["output"])


@pytest.mark.parametrize(
    "other", ["other-ci[bot]", "github-actions[bot]"], ids=["another app", "the Actions app"]
)
@pytest.mark.parametrize("with_check_runs", [True, False], ids=["after check runs", "alone"])
def test_an_apps_token_never_takes_another_apps_comment_for_its_own(gh, other, with_check_runs):
    """An App's token may not read GET /user. A check run of the run names its app, whose comment
    is the bot's; without one, no comment is known to be the bot's and each run writes a new one,
    whose author tells the bot who it is: a later call edits the newest and deletes the others.
    Three runs: the other app's comment stays as it was and is never sent an edit."""
    gh.apps[TOKEN] = "kestrovan-ci[bot]"
    theirs = gh.add_comment(17, HEADER + "their report", user=other, user_type="Bot")
    for run in range(3):
        bot = make_bot(gh, [Bare])
        if with_check_runs:
            bot.run_steps()
        bot.create_or_update_comment(f"report {run}")
        bot.create_or_update_comment(f"report {run}, edited")
    assert theirs["body"] == HEADER + "their report"
    # Without check runs each run writes a new comment; the bot's older ones go once its author
    # names the bot.
    assert [(c["user"]["login"], c["body"]) for c in gh.comments[17]] == [
        (other, HEADER + "their report"),
        ("kestrovan-ci[bot]", HEADER + "report 2, edited"),
    ]
    assert not any(r.method == "PATCH" and r.path.endswith(f"/{theirs['id']}") for r in gh.requests)


def test_a_time_out_is_named_in_the_check_runs_without_the_host(gh, monkeypatch, pauses):
    """GitHub never answers the second step's check-run create: looked up, made once more, and
    never answered again. The run ends on that time-out, named by its request, and the check run
    made before says so, without the client's words for the host."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.slow("POST", re.escape(CHECK_RUNS) + "$", None, skip=1, carry_out=False)
    with pytest.raises(Exception) as caught:  # noqa: B017  the client's own type
        make_bot(gh, [Recorder, Twin]).run_steps(transition="T")
    said = f"POST {CHECK_RUNS}: no answer in time: Read timed out. (read timeout=2)"
    assert str(caught.value) == said
    (run,) = gh.check_runs.values()
    assert (run["name"], run["conclusion"]) == ("Recorder", "cancelled")
    assert run["output"]["summary"] == unfinished_summary(f"ReadTimeout: {said}")


@pytest.mark.parametrize("status", [403, 404])
@pytest.mark.parametrize("token", ["personal", "App"])
def test_a_refused_edit_of_the_bots_own_comment_is_sent_again(gh, pauses, token, status):
    """The token's identity is known (GET /user, or the app its check runs name): GitHub refuses
    the edit of its comment once, and the edit is sent again; no second comment is written."""
    if token == "personal":
        gh.users[TOKEN] = {"login": "octo-dev", "type": "User"}
        author = {"user": "octo-dev", "user_type": "User"}
    else:
        gh.apps[TOKEN] = "kestrovan-ci[bot]"
        author = {"user": "kestrovan-ci[bot]", "user_type": "Bot"}
    ours = gh.add_comment(17, HEADER + "old", **author)
    gh.fail("PATCH", rf"/issues/comments/{ours['id']}$", status, {"message": "Refused"}, times=1)
    bot = make_bot(gh, [Bare])
    bot.run_steps()
    bot.create_or_update_comment("report")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "report"]
    assert pauses == [1]


@pytest.mark.parametrize("gone", [True, False], ids=["gone", "refused for good"])
def test_a_new_comment_only_when_the_old_one_is_gone(gh, pauses, mine, gone):
    """A 404 that a read of the comment confirms: the comment is gone, and a new one is written.
    A refusal that lasts: the edit's error stands, within its bound, and nothing else is written."""
    ours = gh.add_comment(17, HEADER + "old", **mine)
    path = rf"/issues/comments/{ours['id']}$"
    if gone:
        gh.fail("PATCH", path, 404, {"message": "Not Found"})
        gh.fail("GET", path, 404, {"message": "Not Found"})
        make_bot(gh).create_or_update_comment("report")
        assert [c["body"] for c in gh.comments[17]] == [HEADER + "old", HEADER + "report"]
        assert pauses == [1]
    else:
        gh.fail("PATCH", path, 403, {"message": "Must have admin rights to Repository."})
        with pytest.raises(github.GithubException) as caught:
            make_bot(gh).create_or_update_comment("report")
        assert str(caught.value).startswith(
            f"PATCH /repos/acme/shop-dbt/issues/comments/{ours['id']}: 403"
        )
        assert [c["body"] for c in gh.comments[17]] == [HEADER + "old"]
        assert pauses == [1, 2, 4, 8, 16]
        assert not any(r.method == "POST" for r in gh.requests)


@pytest.mark.parametrize("stored", [True, False], ids=["stored", "not stored"])
def test_a_lost_comment_create_is_looked_up_and_made_once_more(gh, monkeypatch, pauses, stored):
    """The comment's create answered 502 or reset (GitHub storing it first, or not): looked up by
    its header and author, it is taken, or made once more; one comment either way."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    fault = 502 if stored else "reset"
    gh.fail("POST", re.escape(COMMENTS) + "$", fault, times=1, carry_out=stored)
    bot = make_bot(gh, [Bare])
    bot.run_steps()
    bot.create_or_update_comment("report")
    assert [(c["user"]["login"], c["body"]) for c in gh.comments[17]] == [
        ("github-actions[bot]", HEADER + "report")
    ]
    assert [m for m, p, _ in gh.writes() if p == COMMENTS] == ["POST"] * (1 if stored else 2)


def test_an_apps_check_runs_whose_answers_were_lost_still_name_its_app(gh, monkeypatch, pauses):
    """An App's token whose every check-run create lost its answer (stored, then 502): the look-ups
    name the app, so another app's comment with the header is never taken for the bot's."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.apps[TOKEN] = "kestrovan-ci[bot]"
    theirs = gh.add_comment(17, HEADER + "their report", user="other-ci[bot]", user_type="Bot")
    gh.fail("POST", re.escape(CHECK_RUNS) + "$", 502, {"message": "Bad Gateway"}, carry_out=True)
    bot = make_bot(gh, [Bare, Bare])
    bot.run_steps()
    bot.create_or_update_comment("report")
    assert [(c["user"]["login"], c["body"]) for c in gh.comments[17]] == [
        ("other-ci[bot]", HEADER + "their report"),
        ("kestrovan-ci[bot]", HEADER + "report"),
    ]
    assert not any(r.path.endswith(f"/comments/{theirs['id']}") for r in gh.requests)
