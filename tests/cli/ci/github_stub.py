"""A stand-in GitHub REST server on 127.0.0.1 for the CI tests.

It serves one repository: pull requests, their issues, issue comments (paged with Link headers;
edited and deleted) and check runs (each, and listed per commit and name), and the user a token
acts as. Every request is recorded with its method, path, query, JSON body and Authorization
header, and how it was answered. Every URL it hands out uses the host and port it listens on, so
the real PyGithub client follows them back here.

As GitHub does, it refuses a check-run summary or text over 65,535 UTF-8 bytes and a comment body
over 65,536 characters (422). A token named in `users` is a personal token: GET /user answers with
its user, and its comments are that user's. A token named in `apps` is a GitHub App's installation
token: GET /user is refused (403), and its comments are written by its app's `<slug>[bot]`, a Bot.
Any other token acts as a GitHub Actions token, the app github-actions[bot]. As GitHub does, a
check run names the app whose token created it (`app.slug`), and an app's edit or delete of a
comment that another identity wrote is refused (403).

A request can be answered with a failure (`fail`), after it was carried out, before it was, or
with the write carried out only when a later request comes (stored late): an HTTP status, or an
answer that cannot be read (DROPS: reset, closed without an answer, an answer that is no HTTP, an
answer cut short, a 200 whose JSON body ends early within the length it gives, a 200 whose body is
an HTML page). It can be answered late (`slow`), or never, until the server stops.

    with GithubStub() as gh:
        gh.add_pull(17, head_sha="abc")
        client = gh.client("secret-token")  # PyGithub, no spacing between writes
        ...
        gh.requests  # [Request(method, path, query, body, authorization), ...]
"""

import json
import re
import socket
import struct
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import github
import pytest


@dataclass
class Request:
    method: str
    path: str
    query: dict
    body: object
    authorization: str | None
    # How it was answered: the status (or the way of DROPS) and the message of the answer's body.
    answered: tuple | None = None

    @property
    def brief(self):
        """(method, path) with numeric ids kept: the shape tests compare sequences by."""
        return (self.method, self.path)


ACTIONS_BOT = {"login": "github-actions[bot]", "type": "Bot"}
# How `fail` can answer with nothing the client can read: a reset (RST), a close without an answer,
# an answer whose status line is no HTTP, an answer whose body ends before its length, a 200 of the
# right length whose JSON is cut short, and a 200 whose body is an HTML page (of GitHub's or of a
# proxy in front of it) instead of JSON.
DROPS = ("reset", "disconnect", "garbled", "cut", "broken JSON", "HTML")
HTML_PAGE = (
    b"<!DOCTYPE html>\n<html><head><title>Unicorn! \xc2\xb7 GitHub</title></head>"
    b"<body><p>This page is taking too long to load.</p></body></html>\n"
)
CHECK_RUN_TEXT_BYTES = 65535
COMMENT_BODY_CHARACTERS = 65536


@dataclass
class _Failure:
    method: str
    pattern: re.Pattern
    status: int
    body: dict
    times: int | None
    skip: int
    carry_out: bool
    headers: dict
    stored_late: bool | tuple = False


@dataclass
class _Delay:
    method: str
    pattern: re.Pattern
    seconds: float | None
    times: int | None
    carry_out: bool
    skip: int = 0


@dataclass
class GithubStub:
    owner: str = "acme"
    repo: str = "shop-dbt"
    page_size: int = 2
    requests: list = field(default_factory=list)
    pulls: dict = field(default_factory=dict)
    comments: dict = field(default_factory=dict)  # issue number -> list of comment records
    check_runs: dict = field(default_factory=dict)  # id -> record
    users: dict = field(default_factory=dict)  # personal token -> {"login": ..., "type": ...}
    apps: dict = field(default_factory=dict)  # app installation token -> the app's bot login

    def __post_init__(self):
        self._lock = threading.Lock()
        self._failures = []
        self._delays = []
        self.foreign_edits = []  # ids of comments edited by another identity than their author
        self.foreign_deletes = []  # ids of comments deleted by another identity than their author
        # Writes stored late: [method, path pattern of the requests before which it is stored, how
        # many of them pass first, (method, path, query, body, authorization)].
        self._held = []
        self._stopping = threading.Event()
        self._next_id = 1000
        self._server = None
        self._thread = None

    # --- life cycle ---------------------------------------------------------------------------

    def start(self):
        stub = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output clean
                pass

            def do_GET(self):
                stub._handle(self, "GET")

            def do_POST(self):
                stub._handle(self, "POST")

            def do_PATCH(self):
                stub._handle(self, "PATCH")

            def do_DELETE(self):
                stub._handle(self, "DELETE")

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()  # what was never to be answered ends now
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def base_url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def repo_path(self):
        return f"/repos/{self.owner}/{self.repo}"

    def client(self, token="test-token", **settings):
        """A real PyGithub client against this server, without PyGithub's pauses between calls."""
        return github.Github(
            **fast_client_settings(token=token, base_url=self.base_url, **settings)
        )

    # --- state --------------------------------------------------------------------------------

    def add_pull(self, number, head_sha="0123abcd"):
        self.pulls[number] = {"head_sha": head_sha}
        self.comments.setdefault(number, [])

    def add_comment(self, number, body, user="someone", user_type="User"):
        """A comment written by `user` (ACTIONS_BOT's login for the Actions token's own)."""
        with self._lock:
            record = self._comment(number, body, {"login": user, "type": user_type})
            self.comments.setdefault(number, []).append(record)
            return record

    def add_check_run(self, name, head_sha, status="queued", **fields):
        """A check run made before, by an earlier run."""
        with self._lock:
            self._next_id += 1
            cid = self._next_id
            self.check_runs[cid] = {
                "name": name,
                "head_sha": head_sha,
                "status": status,
                "external_id": None,
                "id": cid,
                **fields,
                "url": self._url(f"{self.repo_path}/check-runs/{cid}"),
            }
            return self.check_runs[cid]

    def fail(
        self,
        method,
        path_pattern,
        status=422,
        body=None,
        times=None,
        skip=0,
        carry_out=False,
        headers=None,
        stored_late=False,
    ):
        """Answer matching requests with `status` and `headers` (the client may try a read again
        after a 5xx), after letting the first `skip` of them through; `times` limits how often.
        With `carry_out` the request is carried out all the same before that answer, as a GitHub
        that stores a write and then answers 502; with `stored_late` it is carried out only when
        a later request arrives, before that one, as a write GitHub stored after the bot looked
        for it: the next of the same method and path, or, for a (method, path pattern) pair, the
        next that matches it, or, for a (method, path pattern, n) triple, the n-th that matches it
        (stored after the bot looked for it n - 1 times). A `status` among DROPS answers that way
        instead."""
        assert isinstance(status, int) or status in DROPS, status
        self._failures.append(
            _Failure(
                method,
                re.compile(path_pattern),
                status,
                body or {"message": "refused"},
                times,
                skip,
                carry_out,
                headers or {},
                stored_late,
            )
        )

    def slow(self, method, path_pattern, seconds, times=None, carry_out=True, skip=0):
        """Carry out matching requests at once but answer them only after `seconds`, as a GitHub
        that is slow to confirm a write that it has made, after letting the first `skip` of them
        through; `times` limits how often. With `carry_out` false the request is not carried out
        at all (answered late with a 502). With `seconds` None they are never answered: held until
        the server stops."""
        self._delays.append(
            _Delay(method, re.compile(path_pattern), seconds, times, carry_out, skip)
        )

    def open_check_runs(self):
        """(name, status) of every check run that is not completed."""
        return [
            (r["name"], r["status"])
            for r in self.check_runs.values()
            if r.get("status") != "completed"
        ]

    def brief(self, skip_reads=False):
        """The recorded requests as (method, path) pairs."""
        return [r.brief for r in self.requests if not (skip_reads and r.method == "GET")]

    def writes(self):
        """The recorded requests that change something, with their bodies."""
        return [(r.method, r.path, r.body) for r in self.requests if r.method != "GET"]

    # --- request handling ---------------------------------------------------------------------

    def _url(self, path):
        return self.base_url + path

    def identity(self, authorization):
        """The user a request's token acts as."""
        token = (authorization or "").removeprefix("token ")
        if token in self.apps:
            return {"login": self.apps[token], "type": "Bot"}
        return self.users.get(token, ACTIONS_BOT)

    def _comment(self, number, body, user):
        self._next_id += 1
        cid = self._next_id
        return {
            "id": cid,
            "body": body,
            "user": {"login": user["login"], "id": 1, "type": user["type"]},
            "url": self._url(f"{self.repo_path}/issues/comments/{cid}"),
            "issue_url": self._url(f"{self.repo_path}/issues/{number}"),
        }

    def _pull_json(self, number):
        url = self._url(f"{self.repo_path}/pulls/{number}")
        return {
            "number": number,
            "url": url,
            "state": "open",
            "head": {"sha": self.pulls[number]["head_sha"], "ref": "feature"},
            "base": {"sha": "base0000", "ref": "main"},
            "_links": {"self": {"href": url}},
        }

    def _issue_json(self, number):
        return {
            "number": number,
            "url": self._url(f"{self.repo_path}/issues/{number}"),
            "title": f"Pull request {number}",
            "state": "open",
            "pull_request": {"url": self._url(f"{self.repo_path}/pulls/{number}")},
        }

    def _handle(self, handler, method):
        split = urlsplit(handler.path)
        path, query = split.path, {k: v[-1] for k, v in parse_qs(split.query).items()}
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length) if length else b""
        body = json.loads(raw) if raw else None
        with self._lock:
            request = Request(method, path, query, body, handler.headers.get("Authorization"))
            self.requests.append(request)
            for held in [h for h in self._held if h[0] == method and h[1].search(path)]:
                held[2] -= 1
                if held[2] <= 0:
                    self._held.remove(held)
                    self._route(*held[3])
            delay = self._delay(method, path)
            if delay is not None and not delay.carry_out:
                status, payload, headers = 502, {"message": "Bad Gateway"}, {}
            else:
                status, payload, headers = self._answer(
                    method, path, query, body, handler.headers.get("Authorization")
                )
            message = payload.get("message") if isinstance(payload, dict) else None
            request.answered = (status, message)
        if delay is not None:
            self._stopping.wait(delay.seconds)  # not time.sleep, which tests replace
            if delay.seconds is None:
                return
        content_type = "application/json"
        if status == "broken JSON":
            # A whole answer, and the connection kept, as GitHub would: only its JSON is cut.
            status, data = 200, b'{"id": 12, "garbled'
        elif status == "HTML":
            status, data, content_type = 200, HTML_PAGE, "text/html; charset=utf-8"
        elif status in DROPS:
            _drop(handler, status)
            return
        elif payload is None:
            data = b""
        else:
            data = json.dumps(payload).encode()
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(data)))
            for key, value in headers.items():
                handler.send_header(key, value)
            handler.end_headers()
            handler.wfile.write(data)
        except OSError:  # a client that gave up waiting has closed the connection
            handler.close_connection = True

    def _delay(self, method, path):
        for delay in self._delays:
            if delay.method == method and delay.pattern.search(path):
                if delay.skip > 0:
                    delay.skip -= 1
                    continue
                if delay.times is not None:
                    if delay.times <= 0:
                        continue
                    delay.times -= 1
                return delay
        return None

    def _failure(self, method, path):
        for failure in self._failures:
            if failure.method == method and failure.pattern.search(path):
                if failure.skip > 0:
                    failure.skip -= 1
                    continue
                if failure.times is not None:
                    if failure.times <= 0:
                        continue
                    failure.times -= 1
                return failure
        return None

    def _answer(self, method, path, query, body, authorization):
        failure = self._failure(method, path)
        if failure is not None and failure.stored_late:
            before = failure.stored_late
            before = before if isinstance(before, tuple) else (method, re.escape(path) + "$")
            count = before[2] if len(before) > 2 else 1
            self._held.append(
                [
                    before[0],
                    re.compile(before[1]),
                    count,
                    (method, path, query, body, authorization),
                ]
            )
        if failure is not None and not failure.carry_out:
            return failure.status, failure.body, failure.headers
        answer = self._route(method, path, query, body, authorization)
        if failure is not None:
            return failure.status, failure.body, failure.headers
        return answer

    def _route(self, method, path, query, body, authorization):
        prefix = re.escape(self.repo_path)
        routes = [
            ("GET", r"/user", self._get_user),
            ("GET", rf"{prefix}/pulls/(\d+)", self._get_pull),
            ("GET", rf"{prefix}/issues/(\d+)", self._get_issue),
            ("GET", rf"{prefix}/issues/(\d+)/comments", self._list_comments),
            ("POST", rf"{prefix}/issues/(\d+)/comments", self._create_comment),
            ("GET", rf"{prefix}/issues/comments/(\d+)", self._get_comment),
            ("PATCH", rf"{prefix}/issues/comments/(\d+)", self._edit_comment),
            ("DELETE", rf"{prefix}/issues/comments/(\d+)", self._delete_comment),
            ("POST", rf"{prefix}/check-runs", self._create_check_run),
            ("GET", rf"{prefix}/commits/(\w+)/check-runs", self._list_check_runs),
            ("GET", rf"{prefix}/check-runs/(\d+)", self._get_check_run),
            ("PATCH", rf"{prefix}/check-runs/(\d+)", self._edit_check_run),
        ]
        for verb, pattern, action in routes:
            match = re.fullmatch(pattern, path)
            if verb == method and match:
                return action(*match.groups(), query=query, body=body, authorization=authorization)
        return 404, {"message": "Not Found"}, {}

    def _get_user(self, authorization, **_):
        token = (authorization or "").removeprefix("token ")
        if token not in self.users:
            return 403, {"message": "Resource not accessible by integration"}, {}
        user = self.users[token]
        return (
            200,
            {
                "login": user["login"],
                "id": 7,
                "type": user["type"],
                "url": self._url(f"/users/{user['login']}"),
            },
            {},
        )

    def _get_pull(self, number, **_):
        number = int(number)
        if number not in self.pulls:
            return 404, {"message": "Not Found"}, {}
        return 200, self._pull_json(number), {}

    def _get_issue(self, number, **_):
        number = int(number)
        if number not in self.pulls:
            return 404, {"message": "Not Found"}, {}
        return 200, self._issue_json(number), {}

    def _list_comments(self, number, query, **_):
        number = int(number)
        items = self.comments.get(number, [])
        page = int(query.get("page", 1))
        start = (page - 1) * self.page_size
        headers = {}
        if start + self.page_size < len(items):
            nxt = self._url(f"{self.repo_path}/issues/{number}/comments?page={page + 1}")
            headers["Link"] = f'<{nxt}>; rel="next"'
        return 200, items[start : start + self.page_size], headers

    def _create_comment(self, number, body, authorization, **_):
        number = int(number)
        if too_long := _over_comment_limit(body["body"]):
            return 422, too_long, {}
        record = self._comment(number, body["body"], self.identity(authorization))
        self.comments.setdefault(number, []).append(record)
        return 201, record, {}

    def _find_comment(self, cid):
        for items in self.comments.values():
            for record in items:
                if record["id"] == int(cid):
                    return record
        return None

    def _get_comment(self, cid, **_):
        record = self._find_comment(cid)
        if record is None:
            return 404, {"message": "Not Found"}, {}
        return 200, record, {}

    def _others_comment(self, cid, authorization, others):
        """The comment `cid` and None when the request's token may change it, else the refusal;
        another's comment changed by a person is noted in `others`."""
        record = self._find_comment(cid)
        if record is None:
            return None, (404, {"message": "Not Found"}, {})
        editor = self.identity(authorization)
        if record["user"]["login"] != editor["login"]:
            if editor["type"] == "Bot":
                # An app may not change what another identity wrote.
                return None, (403, {"message": "Resource not accessible by integration"}, {})
            # Another's comment: changing it takes rights over the repository the bot may lack.
            others.append(record["id"])
        return record, None

    def _edit_comment(self, cid, body, authorization, **_):
        record, refusal = self._others_comment(cid, authorization, self.foreign_edits)
        if refusal:
            return refusal
        if too_long := _over_comment_limit(body["body"]):
            return 422, too_long, {}
        record["body"] = body["body"]
        return 200, record, {}

    def _delete_comment(self, cid, authorization, **_):
        record, refusal = self._others_comment(cid, authorization, self.foreign_deletes)
        if refusal:
            return refusal
        for items in self.comments.values():
            if record in items:
                items.remove(record)
        return 204, None, {}

    def _create_check_run(self, body, authorization, **_):
        if too_long := _over_output_limit(body):
            return 422, too_long, {}
        self._next_id += 1
        cid = self._next_id
        record = {"external_id": None, **body}
        creator = self.identity(authorization)
        if creator["type"] == "Bot":
            record["app"] = {"slug": creator["login"].removesuffix("[bot]")}
        record.update(id=cid, url=self._url(f"{self.repo_path}/check-runs/{cid}"))
        self.check_runs[cid] = record
        return 201, record, {}

    def _list_check_runs(self, ref, query, **_):
        runs = [
            r
            for r in self.check_runs.values()
            if r.get("head_sha") == ref
            and ("check_name" not in query or r.get("name") == query["check_name"])
        ]
        return 200, {"total_count": len(runs), "check_runs": runs}, {}

    def _get_check_run(self, cid, **_):
        record = self.check_runs.get(int(cid))
        if record is None:
            return 404, {"message": "Not Found"}, {}
        return 200, record, {}

    def _edit_check_run(self, cid, body, **_):
        record = self.check_runs.get(int(cid))
        if record is None:
            return 404, {"message": "Not Found"}, {}
        if too_long := _over_output_limit(body):
            return 422, too_long, {}
        record.update(body)
        return 200, record, {}


def _drop(handler, how):
    """Ends the connection of `handler` without a proper answer, as `how` (one of DROPS) says."""
    handler.close_connection = True
    connection = handler.connection
    try:
        if how == "reset":
            # Closed with nothing left to linger: the kernel sends RST. The reader made from the
            # socket goes first, or closing the socket would wait for it.
            handler.rfile.close()
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
            return
        if how == "garbled":
            handler.wfile.write(b"no HTTP at all\r\n\r\n")
        elif how == "cut":
            handler.wfile.write(
                b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                b'Content-Length: 200\r\n\r\n{"id": '
            )
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:  # the client has gone already
        pass


def _over_output_limit(body):
    """GitHub's refusal of a check-run output whose summary or text is over its byte limit."""
    output = body.get("output") or {}
    for key in ("summary", "text"):
        size = len(output.get(key, "").encode())
        if size > CHECK_RUN_TEXT_BYTES:
            return {
                "message": f"Invalid request.\n\nOnly {CHECK_RUN_TEXT_BYTES} characters are "
                f"allowed; {size} were supplied."
            }
    return None


def _over_comment_limit(text):
    if len(text) > COMMENT_BODY_CHARACTERS:
        return {
            "message": "Validation Failed",
            "errors": [
                {
                    "resource": "IssueComment",
                    "code": "unprocessable",
                    "field": "data",
                    "message": "Body is too long (maximum is 65536 characters)",
                }
            ],
        }
    return None


def fast_client_settings(keep_retry=False, **settings):
    """PyGithub settings without its pauses between requests and writes, and without retries
    unless `keep_retry` leaves them as given."""
    token = settings.pop("token", None)
    if token:
        settings["auth"] = github.Auth.Token(token)
    settings.setdefault("seconds_between_requests", 0)
    settings.setdefault("seconds_between_writes", 0)
    if not keep_retry:
        settings.setdefault("retry", 0)
    return settings


def install_fast_github(monkeypatch, timeout=None):
    """Make every `github.Github(...)` built by the code under test skip PyGithub's pauses between
    calls, and wait `timeout` seconds for an answer when given, in place of what the code asked
    for: one number for every client, or a mapping from the seconds asked to those given. Its tries
    stay as the code sets them. Returns the settings of every client built, in order."""
    real = github.Github
    built = []

    def fast(*args, **kwargs):
        if isinstance(timeout, dict):
            kwargs["timeout"] = timeout[kwargs["timeout"]]
        elif timeout is not None:
            kwargs["timeout"] = timeout
        built.append(dict(kwargs))
        return real(*args, **fast_client_settings(keep_retry=True, **kwargs))

    monkeypatch.setattr(github, "Github", fast)
    return built


TOKEN = "ghs_S3cretT0kenValue"


def pull_request_event(owner="acme", repo="shop-dbt", number=17):
    from kestrovan.cli.ci.github_models import GithubEvent

    url = f"https://api.github.com/repos/{owner}/{repo}/pulls/{number}"
    return GithubEvent.from_obj(
        {"action": "synchronize", "pull_request": {"_links": {"self": {"href": url}}}}
    )


@pytest.fixture
def gh(monkeypatch):
    """A running stand-in GitHub with pull request 17 of acme/shop-dbt; PyGithub without pauses."""
    install_fast_github(monkeypatch)
    with GithubStub() as stub:
        stub.add_pull(17, head_sha="feedc0de")
        yield stub
