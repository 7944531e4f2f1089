"""The bot's identity and its comment against the stand-in GitHub: twins of a create whose answer
was lost, and a refused read of who the token writes as."""

import re

import github
import pytest

from kestrovan.cli.ci.github_bot import HEADER
from kestrovan.cli.ci.steps.base import BaseCIStep
from tests.cli.ci.github_bots import BOTS, COMMENTS, PERSON, TIMEOUTS, make_bot
from tests.cli.ci.github_stub import TOKEN, install_fast_github


class Commenter(BaseCIStep):
    """A step that writes the pull request's comment, as the Slim CI check does."""

    def __init__(self):
        super().__init__(id="commenter", name="Commenter")

    def run(self, create_comment):
        self.on_start()
        create_comment("report")
        self.on_success()


def bots_comments(gh, author):
    return [
        c
        for c in gh.comments[17]
        if (c["user"]["login"], c["user"]["type"]) == (author["user"], author["user_type"])
    ]


@pytest.mark.parametrize("fault", [502, "reset"])
@pytest.mark.parametrize(
    "nth", [2, 3], ids=["stored before the look-up after its second create", "stored after it"]
)
@pytest.mark.parametrize("personal", [False, True], ids=["Actions token", "personal token"])
def test_a_comment_create_stored_late_leaves_one_comment(
    gh, monkeypatch, pauses, fault, nth, personal
):
    """The create is lost and GitHub stores it only after the bot looked for it and made it again:
    found by the look-up that follows the second create, or only by the run's way out, which looks
    again. The newest stays; a contributor's comment with the header, listed first, stays theirs."""
    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    author = {"user": PERSON["login"], "user_type": PERSON["type"]} if personal else BOTS
    if personal:
        gh.users[TOKEN] = PERSON
    contributor = gh.add_comment(17, HEADER + "report")
    look_up = re.escape(COMMENTS) + "$"
    gh.fail("POST", look_up, fault, times=1, stored_late=("GET", look_up, nth))
    bot = make_bot(gh, [Commenter])
    bot.run_steps(create_comment=bot.create_or_update_comment)
    (ours,) = bots_comments(gh, author)
    assert ours["body"] == HEADER + "report"
    assert gh.comments[17] == [contributor, ours] and contributor["body"] == HEADER + "report"
    assert [m for m, p, _ in gh.writes() if p == COMMENTS] == ["POST", "POST"]
    assert gh.foreign_edits == gh.foreign_deletes == []


# The bot's comments as a run finds them, below a contributor's and another app's that begin with
# the header too, and what they show after the run wrote "report": by listing order, None for one
# deleted.
OWN_COMMENTS = {
    "the person's note below the report": (["old report", "my notes"], ["report", "my notes"]),
    "a copy of the report stored late": (["old report", "old report"], ["report", None]),
    "a copy of this run's report": (["old report", "report"], ["report", None]),
    "the person's note between the report and its copy": (
        ["old report", "my notes", "old report"],
        ["report", "my notes", None],
    ),
}


@pytest.mark.parametrize("found, shown", list(OWN_COMMENTS.values()), ids=list(OWN_COMMENTS.keys()))
def test_the_first_of_the_bots_comments_shows_the_report_and_only_copies_go(gh, mine, found, shown):
    """With a personal token the bot's identity is the person's: a comment the person writes
    beginning with the header is one of the bot's own. The first listed is the one edited; of the
    others only copies of a report the bot sent (byte for byte another's body, or this run's) are
    deleted, and the person's own words stay as they are. Nobody else's comment is touched."""
    contributor = gh.add_comment(17, HEADER + "made to look like the report")
    other_app = gh.add_comment(17, HEADER + "theirs", user="other-ci[bot]", user_type="Bot")
    own = [gh.add_comment(17, HEADER + body, **mine) for body in found]
    make_bot(gh).create_or_update_comment("report")
    assert gh.comments[17] == [contributor, other_app] + [
        c for c, body in zip(own, shown, strict=True) if body is not None
    ]
    assert [c["body"] for c in gh.comments[17][2:]] == [HEADER + b for b in shown if b]
    assert contributor["body"] == HEADER + "made to look like the report"
    assert other_app["body"] == HEADER + "theirs"
    assert gh.foreign_edits == gh.foreign_deletes == []


@pytest.mark.parametrize(
    "status, body, waits",
    [
        (403, {"message": "Must have admin rights to Repository."}, []),
        (404, {"message": "Not Found"}, []),
        (500, {"message": "Server Error"}, [1, 2, 4, 8, 16]),
        (403, {"message": "You have exceeded a secondary rate limit."}, [60, 60]),
    ],
    ids=["403", "404", "500 each time", "secondary limit each time"],
)
def test_a_copy_that_cannot_be_deleted_shows_the_report(gh, pauses, mine, status, body, waits):
    """An earlier run's report and its copy (a create GitHub stored late): GitHub refuses to
    delete the copy, or fails each time. Both show this run's report, never the older one, and the
    call does not fail."""
    first = gh.add_comment(17, HEADER + "Run succeeded", **mine)
    copy = gh.add_comment(17, HEADER + "Run succeeded", **mine)
    gh.fail("DELETE", r"/issues/comments/\d+$", status, body)
    make_bot(gh).create_or_update_comment("Run failed")
    assert gh.comments[17] == [first, copy]
    assert first["body"] == copy["body"] == HEADER + "Run failed"
    # Brought to the report before it is deleted.
    assert [(m, p) for m, p, _ in gh.writes()][:2] == [
        ("PATCH", f"/repos/acme/shop-dbt/issues/comments/{first['id']}"),
        ("PATCH", f"/repos/acme/shop-dbt/issues/comments/{copy['id']}"),
    ]
    assert pauses == waits


SECONDARY = {"message": "You have exceeded a secondary rate limit."}


@pytest.mark.parametrize(
    "headers, waits",
    [({}, [60]), ({"x-ratelimit-remaining": "0"}, [60]), ({"Retry-After": "7"}, [7])],
    ids=["secondary limit", "exhausted limit", "Retry-After"],
)
def test_a_rate_limited_identity_read_is_asked_again(gh, pauses, mine, headers, waits):
    """GET /user refused for a rate limit is no sign of an App's token: waited out, asked again,
    and the bot's comment is edited, not written a second time."""
    ours = gh.add_comment(17, HEADER + "old", **mine)
    gh.fail("GET", r"^/user$", 403, SECONDARY, times=1, headers=headers)
    make_bot(gh).create_or_update_comment("report")
    assert gh.comments[17] == [ours] and ours["body"] == HEADER + "report"
    assert pauses == waits


def test_only_githubs_words_for_an_apps_token_make_one(gh, mine):
    """Another refusal of GET /user is an error: a token taken for an App's by mistake would not
    know its own comment."""
    gh.add_comment(17, HEADER + "old", **mine)
    gh.fail("GET", r"^/user$", 403, {"message": "Must have admin rights to Repository."})
    with pytest.raises(github.GithubException) as caught:
        make_bot(gh).create_or_update_comment("report")
    assert caught.value.status == 403 and gh.writes() == []
