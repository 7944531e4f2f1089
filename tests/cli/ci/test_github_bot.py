"""The GitHub CI bot against the stand-in GitHub server, with the real PyGithub client."""

import json
import logging
import re

import github
import pytest

from kestrovan.cli.ci.github_bot import HEADER, CIConfig, GithubCIBot
from kestrovan.cli.ci.steps.base import BaseCIStep

from .conftest import TOKEN, pull_request_event
from .github_stub import GithubStub, install_fast_github

pytestmark = pytest.mark.filterwarnings("ignore:Argument lazy is deprecated:DeprecationWarning")

PULL = "/repos/acme/shop-dbt/pulls/17"
ISSUE = "/repos/acme/shop-dbt/issues/17"
COMMENTS = ISSUE + "/comments"
CHECK_RUNS = "/repos/acme/shop-dbt/check-runs"


def make_bot(gh, steps=(), **kwargs):
    return GithubCIBot(
        token=TOKEN, config=CIConfig(list(steps)), event=pull_request_event(), github_api_url=gh.base_url, **kwargs
    )


def test_construction_fetches_pull_request_and_issue(gh):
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
        GithubCIBot(token=TOKEN, config=CIConfig([]), event=pull_request_event(), github_api_url=url)
        assert set(built[-1]) == {"auth", "timeout", "retry"} and built[-1]["auth"].token == TOKEN
        assert built[-1]["timeout"] == 15
    GithubCIBot(token=TOKEN, config=CIConfig([]), event=pull_request_event(), github_api_url="http://h:1")
    assert built[-1]["base_url"] == "http://h:1"


def test_event_from_environment(gh, tmp_path, monkeypatch):
    path = tmp_path / "event.json"
    path.write_text(json.dumps({"review": {"pull_request_url": "https://api.github.com/repos/acme/shop-dbt/pulls/17"}}))
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    bot = GithubCIBot(token=TOKEN, config=CIConfig([]), github_api_url=gh.base_url)
    assert bot._event.is_review and bot.ci_schema == "kestrovan_ci_acme_shop_dbt_17"


class _FakeRepo:
    def get_pull(self, number):
        return None

    def get_issue(self, number):
        return None


class _FakeClient:
    def get_repo(self, path, lazy):
        assert lazy is True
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
    bot = GithubCIBot(token=TOKEN, config=CIConfig([]), event=pull_request_event(owner, repo, number), client=_FakeClient())
    assert bot.ci_schema == schema


@pytest.mark.parametrize("owner", ["acme;drop", "ac me", "acmé", 'a"b'])
def test_ci_schema_refuses_other_characters(owner):
    bot = GithubCIBot(token=TOKEN, config=CIConfig([]), event=pull_request_event(owner), client=_FakeClient())
    with pytest.raises(ValueError, match="only letters, digits and underscores"):
        bot.ci_schema


def test_comment_created_once_then_edited(gh):
    bot = make_bot(gh)
    bot.create_or_update_comment("first")
    bot.create_or_update_comment("second")
    assert gh.brief()[2:] == [("GET", COMMENTS), ("POST", COMMENTS), ("GET", COMMENTS), ("PATCH", gh.brief()[-1][1])]
    assert gh.brief()[-1][1].startswith("/repos/acme/shop-dbt/issues/comments/")
    assert [c["body"] for c in gh.comments[17]] == [HEADER + "second"]
    assert HEADER == "# Kestrovan CI \U0001f4bf\n\n"


def test_comment_found_on_a_later_page(gh):
    for i in range(4):
        gh.add_comment(17, f"chatter {i}")
    ours = gh.add_comment(17, HEADER + "old")
    later = gh.add_comment(17, HEADER + "also ours, later")
    near_miss = gh.add_comment(17, "# Kestrovan CI \U0001f4bf\nnot ours")
    bot = make_bot(gh)
    bot.create_or_update_comment("")
    assert ours["body"] == HEADER  # empty contents: the header alone
    assert later["body"] == HEADER + "also ours, later"
    assert near_miss["body"].endswith("not ours")
    assert [b for b in gh.brief() if b[0] != "GET"] == [("PATCH", f"/repos/acme/shop-dbt/issues/comments/{ours['id']}")]
    assert sum(1 for r in gh.requests if r.path == COMMENTS) == 3  # pages of two


def test_near_miss_header_gets_a_new_comment(gh):
    gh.add_comment(17, "# Kestrovan CI \U0001f4bf\n")
    make_bot(gh).create_or_update_comment("x")
    assert [c["body"] for c in gh.comments[17]] == ["# Kestrovan CI \U0001f4bf\n", HEADER + "x"]


def test_failed_edit_creates_nothing(gh):
    gh.add_comment(17, HEADER + "old")
    gh.fail("PATCH", r"/issues/comments/", 403, {"message": "Resource not accessible"})
    bot = make_bot(gh)
    with pytest.raises(github.GithubException) as caught:
        bot.create_or_update_comment("new")
    assert caught.value.status == 403
    assert not any(r.method == "POST" for r in gh.requests)


def test_long_comment_is_cut_to_githubs_limit(gh):
    make_bot(gh).create_or_update_comment("y" * 70000)
    body = gh.comments[17][0]["body"]
    assert len(body) == 65535 and body.startswith(HEADER + "yyy") and body.endswith("\u2026")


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
    gh.pulls[17]["head_sha"] = "newer"  # a commit pushed meanwhile does not change the check runs' commit
    bot.run_steps(transition="T", retry=True, ci_schema="caller's own", unused=1)
    assert Recorder.seen == [{"transition": "T", "ci_schema": "kestrovan_ci_acme_shop_dbt_17", "retry": True}]
    assert Bare.seen == [True]
    writes = gh.writes()
    assert [(m, p) for m, p, _ in writes[:2]] == [("POST", CHECK_RUNS)] * 2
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


def test_failing_step_leaves_later_ones_queued(gh):
    bot = make_bot(gh, [Exploding, Bare, Bare])
    with pytest.raises(RuntimeError, match="step broke"):
        bot.run_steps()
    assert [r["status"] for r in gh.check_runs.values()] == ["in_progress", "queued", "queued"]
    assert Bare.seen == []


def test_a_refused_schema_name_queues_no_check_run(monkeypatch):
    install_fast_github(monkeypatch)
    with GithubStub(repo="shop+dbt") as stub:
        stub.add_pull(17)
        bot = GithubCIBot(token=TOKEN, config=CIConfig([Bare, Bare]),
                          event=pull_request_event(repo="shop+dbt"), github_api_url=stub.base_url)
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
        from .github_stub import install_fast_github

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
    assert gh.requests[-2].body == {"output": {"title": "T", "summary": "dbt said ***", "text": "and ***"}}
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


@pytest.mark.parametrize("answer", ["late", "500"])
@pytest.mark.parametrize("call", ["comment", "check run"])
def test_a_write_is_sent_once(gh, monkeypatch, pauses, call, answer):
    """A create call that GitHub answers too late or with a server error is not sent again: one
    comment and one check run at most, and the call fails with what went wrong."""
    import requests

    from .github_stub import install_fast_github

    install_fast_github(monkeypatch, timeout=1)
    path = COMMENTS if call == "comment" else CHECK_RUNS
    if answer == "late":
        gh.slow("POST", re.escape(path) + "$", 3)
    else:
        gh.fail("POST", re.escape(path) + "$", 500, {"message": "Server Error"})
    bot = make_bot(gh, [Recorder, Second])
    expected = requests.exceptions.ReadTimeout if answer == "late" else github.GithubException
    with pytest.raises(expected) as caught:
        if call == "comment":
            bot.create_or_update_comment("report")
        else:
            bot.run_steps(transition="T")
    if answer == "late":
        assert "Read timed out" in str(caught.value)
    else:
        assert caught.value.status == 500
    assert [b for b in gh.brief() if b[0] != "GET"] == [("POST", path)]
    made = gh.comments[17] if call == "comment" else list(gh.check_runs.values())
    assert len(made) == (1 if answer == "late" else 0)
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
