"""Workflow-run requests: one request with the job key, judged by the answer's status alone."""

import pytest
import requests

from kestrovan.cloud.workflows import (
    create_ci_workflow_run,
    create_refresh_artifacts_workflow_run,
)
from tests.cloud.test_api import closed_port


@pytest.mark.parametrize(
    "status, accepted",
    [(200, True), (201, True), (204, True), (400, False), (401, False), (404, False), (500, False)],
)
def test_accepted_is_the_answers_ok_flag(cloud_service, status, accepted):
    cloud_service.workflow_status = status
    assert create_ci_workflow_run(org="o1", token="tok-123") is accepted


@pytest.mark.parametrize(
    "function, job_key",
    [
        (create_ci_workflow_run, "CI_JOB"),
        (create_refresh_artifacts_workflow_run, "REFRESH_ARTIFACTS"),
    ],
)
def test_the_two_kinds_differ_only_in_the_job_key(cloud_service, function, job_key):
    assert function(org="o1", token="tok-123") is True
    (sent,) = cloud_service.requests
    assert (sent.method, sent.raw_path) == ("POST", "/workflow/run")
    assert sent.json_pairs() == [("org_id", "o1"), ("token", "tok-123"), ("job_key", job_key)]


def test_an_unreachable_service_raises(monkeypatch):
    monkeypatch.setenv("KESTROVAN_CLOUD_API_URL", f"http://127.0.0.1:{closed_port()}")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    with pytest.raises(requests.ConnectionError):
        create_refresh_artifacts_workflow_run(org="o1", token="tok-123")
