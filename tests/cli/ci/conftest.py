"""Fixtures of the GitHub CI bot's tests: the pauses its client takes between tries, recorded
instead of waited."""

import time

import pytest


@pytest.fixture
def pauses(monkeypatch):
    """The pauses the client takes between tries, recorded instead of waited."""
    taken = []
    monkeypatch.setattr(time, "sleep", lambda seconds: seconds > 0 and taken.append(seconds))
    return taken
