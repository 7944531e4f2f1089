"""Fixtures of the GitHub CI bot's tests: the pauses its client takes between tries, recorded
instead of waited, and a token whose identity the bot knows."""

import time

import pytest

from tests.cli.ci.github_bots import PERSON
from tests.cli.ci.github_stub import TOKEN


@pytest.fixture
def pauses(monkeypatch):
    """The pauses the client takes between tries, recorded instead of waited."""
    taken = []
    monkeypatch.setattr(time, "sleep", lambda seconds: seconds > 0 and taken.append(seconds))
    return taken


@pytest.fixture
def mine(gh):
    """The token acts for a person (a personal token), whose comments the bot knows for its own:
    the author of a comment of theirs, as the stand-in's add_comment takes it."""
    gh.users[TOKEN] = PERSON
    return {"user": PERSON["login"], "user_type": PERSON["type"]}
