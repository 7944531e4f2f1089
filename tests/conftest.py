"""Fixtures shared by every test."""

import pytest


@pytest.fixture(autouse=True)
def _no_dbt_tracking(monkeypatch):
    monkeypatch.setenv("DBT_SEND_ANONYMOUS_USAGE_STATS", "false")
    monkeypatch.setenv("DO_NOT_TRACK", "1")
