"""The logging facade: one standard-output handler, and a log-shipping handler when a source token
is set, shared process-wide by every Logger."""

import http.server
import logging
import queue
import sys
import threading

import logtail
import msgpack
import pytest
from logtail import LogtailHandler

from kestrovan.cli.lib.logger import Logger

NAME = "kestrovan.cli.lib.logger"
TOKEN = "kv0test0source0token0abc"


@pytest.fixture(autouse=True)
def named_logger(monkeypatch):
    """The process-wide named logger, put back as it was after each test; no shipping by default."""
    monkeypatch.delenv("KESTROVAN_LOGTAIL_TOKEN", raising=False)
    monkeypatch.delenv("KESTROVAN_LOGTAIL_HOST", raising=False)
    log = logging.getLogger(NAME)
    level, handlers = log.level, list(log.handlers)
    yield log
    for handler in log.handlers:
        if isinstance(handler, LogtailHandler) and handler.flush_thread is not None:
            handler.flush_thread.should_run = False
            handler.flush_thread.join(timeout=10)
    log.handlers = handlers
    log.setLevel(level)


@pytest.fixture
def intake(monkeypatch):
    """A loopback stand-in for the log-shipping service; yields the queue of (headers, body)."""
    received = queue.Queue()

    class Intake(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            received.put((dict(self.headers), body))
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Intake)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("KESTROVAN_LOGTAIL_TOKEN", TOKEN)
    monkeypatch.setenv("KESTROVAN_LOGTAIL_HOST", f"http://127.0.0.1:{server.server_address[1]}")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    yield received
    server.shutdown()
    server.server_close()


def shipped_frames(log, received, count):
    """Flush the shipping handler and collect `count` records from the stand-in (10 s at most)."""
    (shipper,) = [h for h in log.handlers if isinstance(h, LogtailHandler)]
    shipper.flush()
    frames, headers = [], []
    while len(frames) < count:
        head, body = received.get(timeout=10)
        headers.append(head)
        frames.extend(msgpack.unpackb(body, raw=False))
    return frames, headers


def test_without_a_token_only_standard_output_is_installed(named_logger, capsys):
    logger = Logger(org="acme")
    assert logger.org == "acme"
    assert logger.logger is named_logger
    assert named_logger.level == logging.INFO
    (handler,) = named_logger.handlers
    assert type(handler) is logging.StreamHandler
    assert handler.stream is sys.stdout
    assert handler.formatter is None and handler.level == logging.NOTSET


def test_an_empty_token_counts_as_unset(named_logger, monkeypatch):
    monkeypatch.setenv("KESTROVAN_LOGTAIL_TOKEN", "")
    Logger(org="acme")
    assert [type(h) for h in named_logger.handlers] == [logging.StreamHandler]


def test_standard_output_line_is_the_message_alone(capsys):
    logger = Logger(org="acme")
    logger.info("Starting the CI run")
    logger.error(message="dbt build failed")
    captured = capsys.readouterr()
    assert captured.out == "Starting the CI run\ndbt build failed\n"
    assert captured.err == ""


def test_handlers_are_replaced_not_added(named_logger, capsys):
    first = Logger(org="")
    Logger(org="acme")
    Logger(org="other")
    assert len(named_logger.handlers) == 1
    first.info("once")
    assert capsys.readouterr().out == "once\n"


def test_exception_writes_the_message_then_the_trace(capsys):
    logger = Logger(org="acme")
    try:
        {}["missing_key"]
    except KeyError:
        logger.exception("Could not read the manifest")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Could not read the manifest"
    assert lines[1] == "Traceback (most recent call last):"
    assert lines[-1] == "KeyError: 'missing_key'"


def test_the_context_scope_is_closed_on_every_exit(named_logger, monkeypatch, capsys):
    logger = Logger(org="acme")
    logger.info("fine")
    assert logtail.context.extras == []

    def broken(*args, **kwargs):
        assert logtail.context.collapse() == {"org": {"id": "acme"}}
        raise RuntimeError("handler failed")

    monkeypatch.setattr(named_logger, "error", broken)
    with pytest.raises(RuntimeError, match="handler failed"):
        logger.error("lost")
    assert logtail.context.extras == []


def test_with_a_token_records_are_shipped_with_the_organisation(named_logger, intake, capsys):
    artifacts = Logger(org="")
    assert [type(h) for h in named_logger.handlers] == [LogtailHandler, logging.StreamHandler]
    artifacts.info("uploading artifacts")

    frames, headers = shipped_frames(named_logger, intake, 1)
    assert headers[0]["Authorization"] == f"Bearer {TOKEN}"
    (frame,) = frames
    assert frame["message"] == "uploading artifacts"
    assert frame["level"] == "info"
    assert frame["context"]["org"] == {"id": ""}
    assert capsys.readouterr().out == "uploading artifacts\n"


def test_each_logger_ships_its_own_organisation_through_the_newest_handlers(
    named_logger, intake, capsys
):
    artifacts = Logger(org="")
    ci = Logger(org="org_42")
    assert [type(h) for h in named_logger.handlers] == [LogtailHandler, logging.StreamHandler]

    ci.error("build failed")
    artifacts.info("artifact missing")
    frames, _ = shipped_frames(named_logger, intake, 2)
    assert [(f["message"], f["level"], f["context"]["org"]) for f in frames] == [
        ("build failed", "error", {"id": "org_42"}),
        ("artifact missing", "info", {"id": ""}),
    ]
    assert capsys.readouterr().out == "build failed\nartifact missing\n"
