"""A loopback stand-in for the vendor's cloud service: it records every request as it arrived on
the wire and answers from a small in-memory store of archives."""

import http.server
import io
import json
import socket
import threading
import time
import urllib.parse
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest


@dataclass
class Recorded:
    method: str
    raw_path: str  # path and query exactly as sent
    headers: dict
    body: bytes

    @property
    def path(self):
        return self.raw_path.split("?", 1)[0]

    @property
    def query(self):
        """The query parameters in the order sent, values decoded."""
        if "?" not in self.raw_path:
            return []
        return urllib.parse.parse_qsl(self.raw_path.split("?", 1)[1], keep_blank_values=True)

    @property
    def raw_query(self):
        return self.raw_path.split("?", 1)[1] if "?" in self.raw_path else ""

    def json_pairs(self):
        """The JSON body's top-level keys and values in wire order."""
        return json.loads(self.body, object_pairs_hook=list)

    def parts(self):
        """The multipart body's parts in wire order: (headers dict, content bytes)."""
        content_type = self.headers["Content-Type"]
        assert content_type.startswith("multipart/form-data; boundary="), content_type
        boundary = ("--" + content_type.split("boundary=", 1)[1]).encode()
        chunks = self.body.split(boundary)
        assert chunks[0] == b"" and chunks[-1] == b"--\r\n", self.body[:200]
        parts = []
        for chunk in chunks[1:-1]:
            head, content = chunk[2:].split(b"\r\n\r\n", 1)
            assert content.endswith(b"\r\n")
            headers = {}
            for line in head.decode().split("\r\n"):
                key, value = line.split(": ", 1)
                headers[key] = value
            parts.append((headers, content[:-2]))
        return parts


@dataclass
class CloudService:
    url: str
    requests: list = field(default_factory=list)
    # What the next answers to each kind of request are: (status, body bytes).
    upload_answer: tuple = (200, b'{"id": "a1", "status": "stored"}')
    workflow_status: int = 201
    refusal: tuple | None = None  # (status, body) for both downloads when set
    archives: dict = field(default_factory=dict)  # artifact id -> zip bytes; "latest" among them
    archive_type: str = "application/zip"  # the Content-Type the archives are sent with
    # A service that stops answering: every request is read and recorded, then left unanswered
    # until the stand-in stops; `unanswered` does the same for the requests to the paths it names
    # alone ("/workflow/run").
    silent: bool = False
    unanswered: set = field(default_factory=set)
    # A service on a slow link: seconds it waits after each 64 KiB block of a request body, until
    # no more than `fast_tail` bytes of it are left, which it takes at once (so that how soon it
    # answers after the sender's last write does not hang on the sender's buffer size).
    read_pause: float = 0.0
    fast_tail: int = 0
    stopped: threading.Event = field(default_factory=threading.Event)

    def of(self, method, path):
        return [r for r in self.requests if r.method == method and r.path == path]

    def answers(self, recorded):
        return not (self.silent or recorded.path in self.unanswered)


def zip_of_directory(root):
    """A deflated zip of a directory, entries named relative to it (what the service stores)."""
    root = Path(root)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in sorted(root.rglob("*")):
            archive.write(path, path.relative_to(root).as_posix())
    return buffer.getvalue()


def _handler(service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            if not service.read_pause:
                return self.rfile.read(length) if length else b""
            # A small receive buffer, so that the pauses hold the sender back.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            blocks = []
            while length > 0:
                block = self.rfile.read(min(length, 1 << 16))
                if not block:
                    break
                blocks.append(block)
                length -= len(block)
                if length > service.fast_tail:
                    time.sleep(service.read_pause)
            return b"".join(blocks)

        def _record(self):
            body = self._read_body()
            # The request line as sent: the handler's own path collapses a leading "//".
            raw_path = self.requestline.split(" ")[1]
            recorded = Recorded(self.command, raw_path, dict(self.headers), body)
            service.requests.append(recorded)
            if not service.answers(recorded):
                service.stopped.wait()
                self.close_connection = True
            return recorded

        def _answer(self, status, body, content_type="application/json"):
            if status == 204:
                body = b""
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            recorded = self._record()
            if not service.answers(recorded):
                return
            if recorded.path.endswith("/ci/job/artifacts"):
                status, body = service.upload_answer
                if 200 <= status < 300:
                    for headers, content in recorded.parts():
                        if 'name="artifacts_zip_file"' in headers["Content-Disposition"]:
                            service.archives["latest"] = content
                self._answer(status, body)
            elif recorded.path.endswith("/workflow/run"):
                self._answer(service.workflow_status, b'{"run": "queued"}')
            else:
                self._answer(404, b"no such endpoint", "text/plain")

        def do_GET(self):
            recorded = self._record()
            if not service.answers(recorded):
                return
            if service.refusal is not None:
                status, body = service.refusal
                self._answer(status, body, "text/plain")
                return
            key = recorded.path.rsplit("/", 1)[1]
            if key in service.archives:
                self._answer(200, service.archives[key], service.archive_type)
            else:
                self._answer(404, b"artifacts not found", "text/plain")

        def log_message(self, *args):
            pass

    return Handler


@pytest.fixture
def cloud_service(monkeypatch):
    """The stand-in, running; KESTROVAN_CLOUD_API_URL points at it for this test."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
    service = CloudService(url=f"http://127.0.0.1:{server.server_address[1]}")
    server.RequestHandlerClass = _handler(service)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("KESTROVAN_CLOUD_API_URL", service.url)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    yield service
    service.stopped.set()
    server.shutdown()
    server.server_close()


# The time-out the tests give the cloud client in place of its own, far shorter, so that a silent
# service fails a call within seconds.
SHORT = 1.0


@pytest.fixture
def asked_timeouts(monkeypatch):
    """requests' get and post, called as the cloud client calls them: the time-out each call asks
    for is recorded, and SHORT is waited for instead."""
    import requests

    asked = []
    for verb in ("get", "post"):
        real = getattr(requests, verb)

        def shortened(url, real=real, **options):
            asked.append(options.get("timeout"))
            return real(url, **{**options, "timeout": (SHORT, SHORT)})

        monkeypatch.setattr(requests, verb, shortened)
    return asked
