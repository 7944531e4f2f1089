"""The cloud service client against the recording stand-in: each operation's exact wire form,
answers handed back unjudged, and no token in any error."""

import io
import math
import os
import socket
import time
import traceback

import pytest
import requests

from kestrovan.cloud.api import KestrovanCloudAPI
from tests.cloud_stand_in import SHORT

TOKEN = "svc-token-5f2a9c"


def client(org="org-7"):
    return KestrovanCloudAPI(org=org, token=TOKEN)


def test_urls_are_composed_once_from_the_setting(cloud_service, monkeypatch):
    api = client()
    assert (api.org, api.token) == ("org-7", TOKEN)
    assert api.api_url == cloud_service.url
    assert api.artifacts_url == cloud_service.url + "/ci/job/artifacts"
    assert api.workflow_run_url == cloud_service.url + "/workflow/run"
    monkeypatch.setenv("KESTROVAN_CLOUD_API_URL", "http://elsewhere.invalid")
    assert api.api_url == cloud_service.url
    assert client().api_url == "http://elsewhere.invalid"


def test_a_base_url_ending_in_a_slash_gives_double_slashes(cloud_service, monkeypatch):
    monkeypatch.setenv("KESTROVAN_CLOUD_API_URL", cloud_service.url + "/")
    api = client()
    assert api.workflow_run_url == cloud_service.url + "//workflow/run"
    api.create_workflow_run("CI_JOB")
    api.get_latest_artifacts()
    assert [r.path for r in cloud_service.requests] == [
        "//workflow/run",
        "//ci/job/artifacts/latest",
    ]


def test_download_by_id_sends_the_token_alone(cloud_service):
    cloud_service.archives["42"] = b"zip bytes"
    answer = client().get_artifacts("42")
    assert answer.ok and answer.content == b"zip bytes"
    (sent,) = cloud_service.requests
    assert (sent.method, sent.raw_path) == ("GET", f"/ci/job/artifacts/42?token={TOKEN}")


def test_latest_download_puts_token_before_org_id(cloud_service):
    cloud_service.archives["latest"] = b"latest zip"
    answer = client().get_latest_artifacts()
    assert answer.content == b"latest zip"
    (sent,) = cloud_service.requests
    assert sent.path == "/ci/job/artifacts/latest"
    assert sent.query == [("token", TOKEN), ("org_id", "org-7")]
    assert "Authorization" not in sent.headers and "Cookie" not in sent.headers


def test_values_in_the_url_are_percent_encoded(cloud_service):
    api = KestrovanCloudAPI(org="acme&token=x", token="t k/n=?#&é")
    api.get_latest_artifacts()
    api.get_artifacts("7/../latest?org_id=other")
    latest, by_id = cloud_service.requests
    assert latest.raw_query == "token=t%20k%2Fn%3D%3F%23%26%C3%A9&org_id=acme%26token%3Dx"
    assert latest.query == [("token", "t k/n=?#&é"), ("org_id", "acme&token=x")]
    # The id stays one path segment: it can neither climb nor add parameters.
    assert by_id.path == "/ci/job/artifacts/7%2F..%2Flatest%3Forg_id%3Dother"
    assert [name for name, _ in by_id.query] == ["token"]


def test_workflow_run_body_is_json_in_key_order(cloud_service):
    answer = client().create_workflow_run("CI_JOB")
    assert answer.status_code == 201
    (sent,) = cloud_service.requests
    assert (sent.method, sent.raw_path) == ("POST", "/workflow/run")
    assert sent.headers["Content-Type"] == "application/json"
    assert sent.json_pairs() == [("org_id", "org-7"), ("token", TOKEN), ("job_key", "CI_JOB")]


def test_upload_is_a_multipart_form_fields_first(cloud_service, tmp_path):
    source = tmp_path / "whatever-name.bin"
    source.write_bytes(b"HEADzip-content")
    with open(source, "rb") as buffer:
        buffer.read(4)  # the part carries what is left from the current position
        answer = client().upload_artifacts("refs/heads/main", buffer)
    assert answer.json() == {"id": "a1", "status": "stored"}
    (sent,) = cloud_service.requests
    assert (sent.method, sent.raw_path) == ("POST", "/ci/job/artifacts")
    parts = sent.parts()
    assert [p[0]["Content-Disposition"] for p in parts] == [
        'form-data; name="org_id"',
        'form-data; name="ref"',
        'form-data; name="token"',
        'form-data; name="artifacts_zip_file"; filename="artifacts.zip"',
    ]
    assert [p[1] for p in parts] == [b"org-7", b"refs/heads/main", TOKEN.encode(), b"zip-content"]
    assert "Content-Type" not in parts[3][0]


@pytest.mark.parametrize(
    "operation",
    [
        lambda api: api.get_latest_artifacts(),
        lambda api: api.get_artifacts("1"),
        lambda api: api.create_workflow_run("REFRESH_ARTIFACTS"),
        lambda api: api.upload_artifacts("ref", io.BytesIO(b"z")),
    ],
)
def test_error_answers_are_returned_not_raised(cloud_service, operation):
    cloud_service.refusal = (500, b"boom")
    cloud_service.upload_answer = (500, b'{"error": "boom"}')
    cloud_service.workflow_status = 500
    answer = operation(client())
    assert answer.status_code == 500 and not answer.ok


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_transport_failure_raises_the_http_error_without_the_token(monkeypatch):
    monkeypatch.setenv("KESTROVAN_CLOUD_API_URL", f"http://127.0.0.1:{closed_port()}")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    with pytest.raises(requests.ConnectionError) as caught:
        client().get_latest_artifacts()
    shown = "".join(traceback.format_exception(caught.value))
    assert "token=***" in shown
    assert TOKEN not in shown


OPERATIONS = [
    lambda api: api.get_latest_artifacts(),
    lambda api: api.get_artifacts("1"),
    lambda api: api.create_workflow_run("CI_JOB"),
    lambda api: api.upload_artifacts("ref", io.BytesIO(b"zip")),
]


@pytest.mark.parametrize("operation", OPERATIONS)
def test_a_service_that_stops_answering_fails_the_call_in_time(
    cloud_service, asked_timeouts, operation
):
    cloud_service.silent = True
    started = time.monotonic()
    with pytest.raises(requests.Timeout) as caught:
        operation(client())
    # A generous bound: it turns a hang into a failure and measures nothing.
    assert time.monotonic() - started < 60
    assert "Read timed out" in str(caught.value)
    assert TOKEN not in "".join(traceback.format_exception(caught.value))
    # The request went out once: one whose answer is late is never sent again.
    assert len(cloud_service.requests) == 1
    ((connect, read),) = asked_timeouts
    assert 0 < connect < math.inf and 0 < read < math.inf


def test_a_large_upload_on_a_slow_link_goes_through(cloud_service, asked_timeouts):
    """Sending the archive takes several times the time-out while the service keeps reading: only a
    service that stops for longer than the time-out fails a call, never a long upload."""
    # After each 64 KiB of the first half: some 2 MiB a second at the most, for several seconds. The
    # second half, more than the sender's and the receiver's buffers hold, goes at once: the answer
    # then follows the sender's last write without a wait of its own.
    cloud_service.read_pause = 0.03
    cloud_service.fast_tail = 8 << 20
    archive = os.urandom(16 << 20)
    started = time.monotonic()
    answer = client().upload_artifacts("refs/heads/main", io.BytesIO(archive))
    assert answer.ok and time.monotonic() - started > SHORT
    (sent,) = cloud_service.requests
    parts = sent.parts()
    assert [p[1] for p in parts[:3]] == [b"org-7", b"refs/heads/main", TOKEN.encode()]
    assert parts[3][1] == archive


@pytest.mark.parametrize("value", [None, ""])
@pytest.mark.parametrize(
    "operation, purpose",
    [
        (lambda api: api.get_latest_artifacts(), "to download artifacts"),
        (lambda api: api.get_artifacts("1"), "to download artifacts"),
        (lambda api: api.create_workflow_run("CI_JOB"), "to request a workflow run"),
        (lambda api: api.upload_artifacts("ref", io.BytesIO(b"z")), "to upload artifacts"),
    ],
)
def test_without_a_base_url_every_operation_names_the_setting(
    monkeypatch, value, operation, purpose
):
    if value is None:
        monkeypatch.delenv("KESTROVAN_CLOUD_API_URL", raising=False)
    else:
        monkeypatch.setenv("KESTROVAN_CLOUD_API_URL", value)
    api = client()
    assert api.api_url is None and api.artifacts_url is None
    with pytest.raises(Exception) as caught:
        operation(api)
    assert type(caught.value) is Exception
    assert str(caught.value) == (
        "KESTROVAN_CLOUD_API_URL is not set: the cloud service's base URL is needed " + purpose
    )
