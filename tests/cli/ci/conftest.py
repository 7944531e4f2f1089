"""Fixtures of the CI tests: a stand-in GitHub server and events that point at its pull request."""

import pytest

from kestrovan.cli.ci.github_models import GithubEvent

from .github_stub import GithubStub, install_fast_github

TOKEN = "ghs_S3cretT0kenValue"


def pull_request_event(owner="acme", repo="shop-dbt", number=17):
    url = f"https://api.github.com/repos/{owner}/{repo}/pulls/{number}"
    return GithubEvent.from_obj({"action": "synchronize", "pull_request": {"_links": {"self": {"href": url}}}})


@pytest.fixture
def gh(monkeypatch):
    """A running stand-in GitHub with pull request 17 of acme/shop-dbt; PyGithub without pauses."""
    install_fast_github(monkeypatch)
    with GithubStub() as stub:
        stub.add_pull(17, head_sha="feedc0de")
        yield stub
