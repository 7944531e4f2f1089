"""The GitHub Actions event, the pull-request identity and the check-run vocabularies."""

import json
import subprocess
import sys

import pydantic
import pytest

from kestrovan.cli.ci import github_models
from kestrovan.cli.ci.github_models import (
    GithubCheckConclusion,
    GithubCheckStatus,
    GithubEvent,
    MergeStateStatus,
    PullRequestInfo,
)
from tests.helpers import cli_env

URL = "https://api.github.com/repos/acme/shop-dbt/pulls/17"
OTHER = "https://api.github.com/repos/other/thing/pulls/3"


def test_identity_from_url():
    info = PullRequestInfo.create_from_pull_request_url(URL)
    assert isinstance(info, pydantic.BaseModel)
    assert (info.owner, info.repo, info.pr_number) == ("acme", "shop-dbt", 17)
    assert info.full_repo_path == "acme/shop-dbt"
    assert info.pr_id == "acme_shop-dbt_17"
    assert info == PullRequestInfo(owner="acme", repo="shop-dbt", pr_number=17)
    # Only the piece count and the number are examined.
    assert PullRequestInfo.create_from_pull_request_url("a:/b/c/d/e/f/g/8").pr_id == "e_f_8"


@pytest.mark.parametrize(
    "url, message",
    [
        (URL + "/", "too many values to unpack (expected 8)"),
        (
            "https://ghe.example.com/api/v3/repos/acme/shop-dbt/pulls/17",
            "too many values to unpack (expected 8)",
        ),
        ("a/b/c", "not enough values to unpack (expected 8, got 3)"),
        ("", "not enough values to unpack (expected 8, got 1)"),
        ("https://api.github.com/repos/acme/shop-dbt/pulls/seventeen", "invalid literal for int()"),
        ("https://api.github.com/repos/acme/shop-dbt/pulls/", "invalid literal for int()"),
        # Python's int() reads each of these as 17: none is a plain decimal number.
        *[
            (
                f"https://api.github.com/repos/acme/shop-dbt/pulls/{piece}",
                "invalid literal for int()",
            )
            for piece in ("1_7", "\u0661\u0667", "\uff11\uff17", "+17", " 17", "17\n")
        ],
    ],
)
def test_malformed_urls(url, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        PullRequestInfo.create_from_pull_request_url(url)


def test_url_must_be_text():
    with pytest.raises(TypeError):
        PullRequestInfo.create_from_pull_request_url(17)


COMMENT = {"body": "please rerun"}
LINKS = {"_links": {"self": {"href": OTHER}}}


@pytest.mark.parametrize(
    "payload, kinds, url",
    [
        ({"review": {"pull_request_url": URL}}, {"is_review"}, URL),
        # A review that also carries the pull request takes the review's URL.
        (
            {"review": {"pull_request_url": URL}, "pull_request": LINKS},
            {"is_review", "is_pull_request"},
            URL,
        ),
        (
            {"comment": COMMENT, "issue": {"pull_request": {"url": URL}}},
            {"is_comment", "is_comment_added"},
            URL,
        ),
        ({"pull_request": {"_links": {"self": {"href": URL}}}}, {"is_pull_request"}, URL),
        # An empty comment body is no comment: the pull request decides.
        ({"comment": {"body": ""}, "pull_request": LINKS}, {"is_pull_request"}, OTHER),
        (
            {"action": "closed", "pull_request": LINKS},
            {"is_pull_request", "is_pull_request_closed"},
            OTHER,
        ),
        ({"action": "Closed", "pull_request": LINKS}, {"is_pull_request"}, OTHER),
        ({"review": None, "pull_request": LINKS}, {"is_pull_request"}, OTHER),
        ({"review": False, "pull_request": LINKS}, {"is_pull_request"}, OTHER),
        ({"review": {}, "pull_request": LINKS}, {"is_pull_request"}, OTHER),
    ],
)
def test_event_kind_and_url(payload, kinds, url):
    event = GithubEvent(payload)
    all_kinds = {
        "is_review",
        "is_comment",
        "is_comment_added",
        "is_pull_request",
        "is_pull_request_closed",
    }
    assert {k for k in all_kinds if getattr(event, k)} == kinds
    assert event.pull_request_url == url


def test_empty_payload():
    event = GithubEvent.from_obj({})
    assert not any(
        [
            event.is_review,
            event.is_comment,
            event.is_comment_added,
            event.is_pull_request,
            event.is_pull_request_closed,
        ]
    )
    assert event.pull_request_comment_body is None
    with pytest.raises(Exception, match="^Unable to determine pull request url$"):
        _ = event.pull_request_url


def test_comment_goes_through_issue():
    event = GithubEvent({"comment": COMMENT, "pull_request": LINKS})
    with pytest.raises(KeyError, match="issue"):
        _ = event.pull_request_url
    with pytest.raises(TypeError):
        _ = GithubEvent({"review": {"pull_request_url": None}, "x": 1}).pull_request_info
    with pytest.raises(TypeError):
        _ = GithubEvent({"pull_request": {"_links": None}}).pull_request_url


@pytest.mark.parametrize(
    "action, added", [("deleted", False), (None, True), ("created", True), ("absent", True)]
)
def test_comment_body(action, added):
    payload = {"comment": COMMENT, "issue": {"pull_request": {"url": URL}}}
    if action != "absent":
        payload["action"] = action
    event = GithubEvent(payload)
    assert event.is_comment
    assert event.is_comment_added is added
    assert event.pull_request_comment_body == ("please rerun" if added else None)


def test_identity_is_kept_after_first_read():
    payload = {"pull_request": {"_links": {"self": {"href": URL}}}}
    event = GithubEvent(payload)
    first = event.pull_request_info
    payload["pull_request"]["_links"]["self"]["href"] = OTHER
    assert event.pull_request_info is first
    assert event.pull_request_url == OTHER  # the other accessors follow the payload


def test_failed_identity_is_tried_again():
    payload = {"pull_request": {"_links": {"self": {"href": "https://x/y"}}}}
    event = GithubEvent(payload)
    for _ in range(2):
        with pytest.raises(ValueError, match="expected 8, got 4"):
            _ = event.pull_request_info
    assert event._pull_request_info is None
    payload["pull_request"]["_links"]["self"]["href"] = URL
    assert event.pull_request_info.pr_number == 17


def test_from_env_and_path(tmp_path, monkeypatch):
    path = tmp_path / "event.json"
    path.write_text(json.dumps({"review": {"pull_request_url": URL}}))
    monkeypatch.setenv("GITHUB_EVENT_PATH", str(path))
    assert GithubEvent.from_env().pull_request_info.full_repo_path == "acme/shop-dbt"
    assert GithubEvent.from_path(path).is_review

    monkeypatch.delenv("GITHUB_EVENT_PATH")
    with pytest.raises(KeyError, match="GITHUB_EVENT_PATH"):
        GithubEvent.from_env()
    monkeypatch.setenv("GITHUB_EVENT_PATH", "")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError):
        GithubEvent.from_env()

    (tmp_path / "bad.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        GithubEvent.from_path(str(tmp_path / "bad.json"))

    (tmp_path / "list.json").write_text("[1, 2]")
    event = GithubEvent.from_path(tmp_path / "list.json")
    with pytest.raises(TypeError):
        _ = event.is_review


VOCABULARIES = {
    GithubCheckStatus: ["queued", "in_progress", "completed"],
    GithubCheckConclusion: [
        "success",
        "failure",
        "neutral",
        "cancelled",
        "timed_out",
        "action_required",
        "skipped",
    ],
    MergeStateStatus: [
        "behind",
        "blocked",
        "clean",
        "dirty",
        "draft",
        "has_hooks",
        "unknown",
        "unstable",
    ],
}


@pytest.mark.parametrize("enum", list(VOCABULARIES))
def test_vocabulary_values_and_queries(enum):
    assert [m.value for m in enum] == VOCABULARIES[enum]
    queries = ["is_" + m.name.lower() for m in enum]
    for member in enum:
        assert member == member.value and member != member.name
        assert isinstance(member, str)
        assert [q for q in queries if getattr(member, q)] == ["is_" + member.name.lower()]
    others = [q for e in VOCABULARIES if e is not enum for q in ("is_" + m.name.lower() for m in e)]
    assert not any(hasattr(next(iter(enum)), q) for q in others)


def test_vocabulary_examples():
    assert GithubCheckStatus.IN_PROGRESS == "in_progress"
    assert GithubCheckStatus.IN_PROGRESS != "IN_PROGRESS"
    assert GithubCheckStatus.COMPLETED.is_completed and not GithubCheckStatus.COMPLETED.is_queued
    assert MergeStateStatus.HAS_HOOKS.is_has_hooks
    assert json.dumps([GithubCheckConclusion.TIMED_OUT]) == '["timed_out"]'


def test_failure_type():
    failure = github_models.TestFailure
    assert failure.__bases__ == (Exception,)
    assert str(failure("boom")) == "boom" and str(failure()) == ""


def test_pull_request_model_is_built_on_first_read():
    # pydantic costs every start of the program: only a read of the model imports it.
    code = (
        "import sys\n"
        "import kestrovan.cli.ci.github_models as m\n"
        "print('pydantic' in sys.modules, 'PullRequestInfo' in vars(m))\n"
        "model = m.PullRequestInfo\n"
        "print('pydantic' in sys.modules, vars(m)['PullRequestInfo'] is model,\n"
        "      m.PullRequestInfo is model, model.__module__)\n"
        "try:\n"
        "    m.PullRequestInfos\n"
        "except AttributeError as e:\n"
        "    print(e)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], env=cli_env(), capture_output=True, text=True, timeout=120
    )
    assert done.stdout.splitlines() == [
        "False False",
        "True True True kestrovan.cli.ci.github_models",
        "module 'kestrovan.cli.ci.github_models' has no attribute 'PullRequestInfos'",
    ], done.stderr


def test_the_model_is_listed_before_it_is_built():
    # Tools that look the module over (the stub generator, an editor) find the model by dir(),
    # which builds nothing.
    code = (
        "import sys\n"
        "import kestrovan.cli.ci.github_models as m\n"
        "print('PullRequestInfo' in dir(m), 'logger' in dir(m), 'pydantic' in sys.modules)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], env=cli_env(), capture_output=True, text=True, timeout=120
    )
    assert done.stdout.splitlines() == ["True True False"], done.stderr
