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
from tests.cli.ci.github_stub import (
    ACTIONS_BOT,
    DROPS,
    TOKEN,
    GithubStub,
    install_fast_github,
    pull_request_event,
)

# The seconds the bot asks its clients to wait (reads, writes, completions on the way out), and
# those the tests give them.
TIMEOUTS = {15: 1, 60: 2, 5: 1}

PULL = "/repos/acme/shop-dbt/pulls/17"
ISSUE = "/repos/acme/shop-dbt/issues/17"
COMMENTS = ISSUE + "/comments"
CHECK_RUNS = "/repos/acme/shop-dbt/check-runs"
# The author of what the Actions token writes, as the stand-in's add_comment takes it.
BOTS = {"user": ACTIONS_BOT["login"], "user_type": ACTIONS_BOT["type"]}


def make_bot(gh, steps=(), **kwargs):
    return GithubCIBot(
        token=TOKEN,
        config=CIConfig(list(steps)),
        event=pull_request_event(),
        github_api_url=gh.base_url,
        **kwargs,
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
        assert all(
            kw["auth"].token == TOKEN and kw["retry"].allowed_methods == {"GET", "HEAD"}
            for kw in built
        )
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
    # Who the token writes as is asked once: an Actions token may not read it.
    assert gh.brief()[2:] == [
        ("GET", "/user"),
        ("GET", COMMENTS),
        ("POST", COMMENTS),
        ("GET", COMMENTS),
        ("PATCH", gh.brief()[-1][1]),
    ]
    assert gh.brief()[-1][1].startswith("/repos/acme/shop-dbt/issues/comments/")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "second"]
    assert HEADER == "# Kestrovan CI \U0001f4bf\n\n"


def test_comment_found_on_a_later_page(gh):
    for i in range(4):
        gh.add_comment(17, f"chatter {i}")
    ours = gh.add_comment(17, HEADER + "old", **BOTS)
    later = gh.add_comment(17, HEADER + "also ours, later", **BOTS)
    near_miss = gh.add_comment(17, "# Kestrovan CI \U0001f4bf\nnot ours")
    bot = make_bot(gh)
    bot.create_or_update_comment("")
    assert ours["body"] == HEADER  # empty contents: the header alone
    assert later["body"] == HEADER + "also ours, later"
    assert near_miss["body"].endswith("not ours")
    ours_path = f"/repos/acme/shop-dbt/issues/comments/{ours['id']}"
    assert [b for b in gh.brief() if b[0] != "GET"] == [("PATCH", ours_path)]
    assert sum(1 for r in gh.requests if r.path == COMMENTS) == 3  # pages of two


def test_near_miss_header_gets_a_new_comment(gh):
    gh.add_comment(17, "# Kestrovan CI \U0001f4bf\n")
    make_bot(gh).create_or_update_comment("x")
    assert [c["body"] for c in gh.comments[17]] == ["# Kestrovan CI \U0001f4bf\n", HEADER + "x"]


def test_failed_edit_creates_nothing(gh):
    gh.add_comment(17, HEADER + "old", **BOTS)
    gh.fail("PATCH", r"/issues/comments/", 403, {"message": "Resource not accessible"})
    bot = make_bot(gh)
    with pytest.raises(github.GithubException) as caught:
        bot.create_or_update_comment("new")
    assert caught.value.status == 403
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


class Recorder(BaseCIStep):
    seen = []

    def __init__(self):
        super().__init__(id="recorder", name="Recorder")

    def run(self, transition, ci_schema, retry=False):
        self.on_start()
        Recorder.seen.append({"transition": transition, "ci_schema": ci_schema, "retry": retry})
        self.on_success()


class Bare(BaseCIStep):
    seen = []

    def __init__(self):
        super().__init__(id="bare", name="Bare")

    def run(self):
        Bare.seen.append(True)


class Exploding(BaseCIStep):
    def __init__(self):
        super().__init__(id="boom", name="Boom")

    def run(self):
        self.on_start()
        raise RuntimeError("step broke")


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


def test_completing_is_best_effort_and_the_run_error_stands(gh):
    # GitHub refuses the completion of the second check run: the third is still completed, and
    # the step's own error is the one raised.
    gh.fail("PATCH", r"/check-runs/1002$", 500, {"message": "Server Error"})
    bot = make_bot(gh, [Exploding, Bare, Bare])
    with pytest.raises(RuntimeError, match="step broke"):
        bot.run_steps()
    assert [r["status"] for r in gh.check_runs.values()] == ["completed", "queued", "completed"]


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


@pytest.fixture
def pauses(monkeypatch):
    """The pauses the client takes between tries, recorded instead of waited."""
    import time

    taken = []
    monkeypatch.setattr(time, "sleep", lambda seconds: seconds > 0 and taken.append(seconds))
    return taken


class Twin(Recorder):
    """A second step that records and concludes, under a name of its own."""

    def __init__(self):
        BaseCIStep.__init__(self, id="twin", name="Twin")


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
        lookups = [r for r in gh.requests if r.path.endswith("/commits/feedc0de/check-runs")]
        assert [r.query["check_name"] for r in lookups] == ["Recorder", "Twin"]
        assert len(Recorder.seen) == 2
    assert pauses == []


@pytest.mark.parametrize("stored", [True, False], ids=["stored", "not stored"])
def test_an_earlier_check_run_of_the_same_name_is_never_taken_for_the_new_one(
    gh, monkeypatch, pauses, stored
):
    """An earlier run left a check run of the same name on the commit, one queued and one
    completed: after a create answered 502 the bot takes only the check run that create made."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    earlier = [
        gh.add_check_run("Recorder", "feedc0de", status=status)
        for status in ("queued", "completed")
    ]
    gh.fail(
        "POST",
        re.escape(CHECK_RUNS) + "$",
        502,
        {"message": "Bad Gateway"},
        times=1,
        carry_out=stored,
    )
    bot = make_bot(gh, [Recorder])
    if stored:
        bot.run_steps(transition="T")
        (made,) = [r for r in gh.check_runs.values() if r not in earlier]
        assert (made["status"], made["conclusion"]) == ("completed", "success")
    else:
        with pytest.raises(github.GithubException) as caught:
            bot.run_steps(transition="T")
        assert caught.value.status == 502 and Recorder.seen == []
    assert [r["status"] for r in earlier] == ["queued", "completed"]
    assert not any(
        m == "PATCH" and p.endswith(f"/{r['id']}") for m, p, _ in gh.writes() for r in earlier
    )


def test_a_write_may_take_longer_than_a_read(gh, monkeypatch):
    install_fast_github(monkeypatch, timeout={15: 1, 60: 4, 5: 1})
    gh.slow("POST", re.escape(COMMENTS) + "$", 2)
    make_bot(gh).create_or_update_comment("report")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "report"]
    assert [r.method for r in gh.requests if r.path == COMMENTS] == ["GET", "POST"]


@pytest.mark.parametrize("answer", ["late, never made", "500", "reset, never made"])
@pytest.mark.parametrize("call", ["comment", "check run"])
def test_a_failed_create_is_sent_once(gh, monkeypatch, pauses, call, answer):
    """A create that GitHub did not carry out, answered too late, with a server error or with the
    connection reset, is not sent again: nothing is made, and the call fails with what went
    wrong."""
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
    assert [b for b in gh.brief() if b[0] != "GET"] == [("POST", path)]
    assert gh.comments[17] == [] and gh.check_runs == {}
    assert pauses == [] and Recorder.seen == []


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


# --- GitHub's passing failures: a write carried out but not confirmed, an edit sent again --------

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
        # A server that says for how long it is down is taken at its word.
        ({"Retry-After": "25"}, [25, 25]),
    ],
)
def test_an_edit_that_keeps_failing_is_given_up_within_the_bound(gh, pauses, headers, waits):
    ours = gh.add_comment(17, HEADER + "old", **BOTS)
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


# --- the bot edits only its own comment -----------------------------------------------------------


@pytest.mark.parametrize("personal", [False, True], ids=["Actions token", "personal token"])
def test_only_a_comment_of_the_tokens_own_identity_is_edited(gh, personal):
    """A contributor's comment that begins with the header, listed before the bot's own, stays
    theirs; so does one by the identity of the other kind of token."""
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
    bot = make_bot(gh)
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
    `<slug>[bot]`, a Bot: three runs leave one comment of the bot's, and a person's comment that
    begins with the header, listed first, stays theirs."""
    gh.apps[TOKEN] = "kestrovan-ci[bot]"
    contributor = gh.add_comment(17, HEADER + "made to look like the report")
    for run in range(3):
        make_bot(gh).create_or_update_comment(f"report {run}")
    assert [(c["user"]["login"], c["body"]) for c in gh.comments[17]] == [
        ("someone", HEADER + "made to look like the report"),
        ("kestrovan-ci[bot]", HEADER + "report 2"),
    ]
    assert contributor["user"]["type"] == "User" and gh.foreign_edits == []


def test_a_lost_create_never_takes_a_contributors_comment_for_the_bots(gh, monkeypatch):
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    contributor = gh.add_comment(17, HEADER + "theirs")
    gh.fail("POST", re.escape(COMMENTS) + "$", 502, {"message": "Bad Gateway"}, times=1)
    with pytest.raises(github.GithubException) as caught:
        make_bot(gh).create_or_update_comment("report")
    assert caught.value.status == 502
    assert contributor["body"] == HEADER + "theirs" and len(gh.comments[17]) == 1


def test_an_unreadable_identity_for_another_reason_is_an_error(gh):
    gh.fail("GET", r"^/user$", 401, {"message": "Bad credentials"})
    gh.add_comment(17, HEADER + "old", **BOTS)
    with pytest.raises(github.GithubException) as caught:
        make_bot(gh).create_or_update_comment("report")
    assert caught.value.status == 401 and gh.writes() == []


# --- rate limits ----------------------------------------------------------------------------------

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
@pytest.mark.parametrize("status", [403, 429])
def test_a_secondary_rate_limit_is_waited_for_and_the_request_sent_again(
    gh, pauses, method, path, status
):
    rate_limited(gh, method, path, {"Retry-After": "3"}, status=status)
    bot = make_bot(gh, [Recorder])
    bot.run_steps(transition="T")
    bot.create_or_update_comment("report")
    assert pauses == [3]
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


# What a refusal past the bound says before GitHub's own answer.
PAST_THE_BOUND = "{asked}, longer than the 60 s a request may wait: "
PAST_THE_BOUND_AFTER = (
    "{asked}; after the {waited} s waited already, that passes the 60 s a request may wait: "
)


@pytest.mark.parametrize(
    "headers, status, times, waits, said",
    [
        # Waits that add up to the bound are taken; the next one would pass it and is not begun.
        (
            {"Retry-After": "20"},
            403,
            None,
            [20, 20, 20],
            PAST_THE_BOUND_AFTER.format(
                asked="GitHub asked to wait 20 s (Retry-After) before this request is sent again",
                waited=60,
            ),
        ),
        (
            {"Retry-After": "61"},
            403,
            None,
            [],
            PAST_THE_BOUND.format(
                asked="GitHub asked to wait 61 s (Retry-After) before this request is sent again"
            ),
        ),
        (
            {"X-RateLimit-Remaining": "0", "X-RateLimit-Reset": "4102444800"},
            403,
            None,
            [],
            re.compile(
                r"GitHub asked to wait \d{10} s \(until its rate limit resets\) before this "
                r"request is sent again, longer than the 60 s a request may wait: 403 "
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
            ),
        ),
        # Any other 403 is an error at once, also one that names a rate limit in its message.
        ({}, 403, 1, [], "403 "),
        ({"X-RateLimit-Remaining": "12", "X-RateLimit-Reset": "4102444800"}, 403, 1, [], "403 "),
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
