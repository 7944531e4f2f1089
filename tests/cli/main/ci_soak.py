"""A seeded soak of whole `ci` runs against the stand-in GitHub, with random faults.

Each story is one pull request on a stand-in GitHub of its own, a token of one kind (personal, a
GitHub App's, an Actions run's) and comments by others that begin with the bot's header; its runs
are re-runs on that pull request, each with a green or a red build and a few random faults of
GitHub's: server errors, answers cut short or that are no JSON, dropped connections, writes stored
late, hangs, rate limits with and without Retry-After, secondary limits, and refusals (403, 404,
422), each answering once or twice in a row. The `ci` body runs in this process, its GitHub side
as it is; the dbt stages (installation, the project pair, the build, the schema drop) are stand-ins
that give the run results of a green or a red build, which the real report reads. After each run
the invariants are checked (see `check_run`).

A story's runs follow from its seed. The seeds are drawn anew on every run of the tests, from the
seed the run's header shows; KESTROVAN_SOAK_SEED=<seed> runs the stories from that seed again."""

import json
import random
import re
import traceback
from dataclasses import dataclass, field
from types import SimpleNamespace

import kestrovan.cli.main
from kestrovan.cli.ci.checks import slim_ci as checks
from kestrovan.cli.ci.github_bot import HEADER
from tests.cli.ci.github_stub import ACTIONS_BOT, DROPS, GithubStub, install_fast_github
from tests.cli.flow_helpers import FLOW_SETTINGS, GITHUB_TOKEN, ORG, TOKEN
from tests.drawn_seeds import SOAK_SEED, drawn_seed

PERSON = {"login": "octo-dev", "type": "User"}
PERSON_AUTHOR = {"user": PERSON["login"], "user_type": PERSON["type"]}
APP = "kestrovan-ci[bot]"
# The seconds the bot asks its clients to wait (reads, writes, completions on the way out), and
# those the soak gives them: a hang costs a second or two.
TIMEOUTS = {15: 1, 60: 2, 5: 1}
REPO = re.escape("/repos/acme/shop-dbt")

# The requests of a run, as (method, path pattern); writes are those that are not GET.
ROUTES = [
    ("GET", rf"^{REPO}/pulls/17$"),
    ("GET", rf"^{REPO}/issues/17$"),
    ("GET", r"^/user$"),
    ("GET", rf"^{REPO}/issues/17/comments$"),
    ("POST", rf"^{REPO}/issues/17/comments$"),
    ("GET", rf"^{REPO}/issues/comments/\d+$"),
    ("PATCH", rf"^{REPO}/issues/comments/\d+$"),
    ("DELETE", rf"^{REPO}/issues/comments/\d+$"),
    ("POST", rf"^{REPO}/check-runs$"),
    ("GET", rf"^{REPO}/commits/\w+/check-runs$"),
    ("GET", rf"^{REPO}/check-runs/\d+$"),
    ("PATCH", rf"^{REPO}/check-runs/\d+$"),
]
# The look-up that follows each kind of create, before which a create stored late lands.
LOOK_UPS = {
    rf"^{REPO}/issues/17/comments$": rf"^{REPO}/issues/17/comments$",
    rf"^{REPO}/check-runs$": rf"^{REPO}/commits/\w+/check-runs$",
}
SECONDARY = {"message": "You have exceeded a secondary rate limit. Please wait a few minutes."}
PRIMARY = {"message": "API rate limit exceeded for installation."}
# GitHub's refusals for good, as the stand-in records their answers.
REFUSED = "Refused"
REFUSALS = [(status, REFUSED) for status in (403, 404, 422)]


# The kinds of failure of a read that the client itself tries again, up to three times (four tries
# in all): a server error, no answer in time, a dropped connection. An answer it cannot read (cut
# short, no JSON) the bot reads again.
CLIENT_TRIES = 4
TRIED_AGAIN_BY_THE_CLIENT = (500, 502, 503, 504, "reset", "disconnect", "garbled", "no answer")


@dataclass
class Fault:
    """One fault of a run: what it does to which requests, and whether GitHub refuses for good
    (a refusal may fail the run; a passing fault never may, but for a read failed in all its
    tries). `read_failures` is (path pattern, how many answers) for a fault that fails a read in
    a way its client tries again."""

    words: str
    refusal: bool
    apply: object = field(repr=False)
    read_failures: tuple | None = None


def random_fault(rng, now):
    method, path = rng.choice(ROUTES)
    times = rng.choice([1, 1, 2])  # an answer that comes twice in a row
    skip = rng.choice([0, 0, 1, 2])
    write = method != "GET"
    kind = rng.choice(
        ["5xx", "drop", "drop", "late store", "hang", "rate limit", "secondary", "429", "refusal"]
    )
    if kind == "late store" and not (method == "POST" and path in LOOK_UPS):
        kind = "5xx"
    words = f"{method} {path} x{times} after {skip}: "
    if kind in ("5xx", "drop", "hang"):
        how = rng.choice([500, 502, 503, 504] if kind == "5xx" else DROPS)
        stored = write and rng.random() < 0.5

        def apply(gh):
            if kind == "hang":
                gh.slow(method, path, None, times=times, skip=skip, carry_out=stored)
            else:
                gh.fail(method, path, how, times=times, skip=skip, carry_out=stored)

        what = "no answer" if kind == "hang" else how
        tried = (path, times) if not write and what in TRIED_AGAIN_BY_THE_CLIENT else None
        return Fault(words + f"{what}{' stored' if stored else ''}", False, apply, tried)
    if kind == "late store":
        # Stored before the first, second or third look-up that follows: after the bot looked
        # for it, made it again, or both.
        nth = rng.choice([1, 2, 3])
        how = rng.choice([502, "reset"])
        return Fault(
            words + f"{how}, stored before look-up {nth}",
            False,
            lambda gh: gh.fail(
                method, path, how, times=times, skip=skip, stored_late=("GET", LOOK_UPS[path], nth)
            ),
        )
    if kind == "rate limit":
        status = rng.choice([403, 429])
        if rng.random() < 0.5:
            headers = {"Retry-After": str(rng.randint(0, 20))}
        else:
            reset = int(now) + rng.randint(1, 30)
            headers = {"x-ratelimit-remaining": "0", "x-ratelimit-reset": str(reset)}
        return Fault(
            words + f"{status} {headers}",
            False,
            lambda gh: gh.fail(method, path, status, PRIMARY, times, skip, headers=headers),
        )
    if kind == "secondary":
        status = 403
        return Fault(
            words + f"{status} secondary limit, no Retry-After",
            False,
            lambda gh: gh.fail(method, path, status, SECONDARY, times, skip),
        )
    if kind == "429":
        return Fault(
            words + "429 without a word",
            False,
            lambda gh: gh.fail(method, path, 429, {"message": "Too Many Requests"}, times, skip),
        )
    status = rng.choice([403, 404, 422])
    return Fault(
        words + f"{status} refused",
        True,
        lambda gh: gh.fail(method, path, status, {"message": REFUSED}, times, skip),
    )


def record(unique_id, status):
    return {
        "status": status,
        "timing": [{"name": "execute"}],
        "thread_id": "Thread-1 (worker)",
        "execution_time": 0.4,
        "adapter_response": {"_message": "OK"},
        "message": "OK" if status == "success" else "Database Error: no such column",
        "failures": None,
        "unique_id": unique_id,
    }


class Build:
    """The dbt side of a run: a green or a red build of two models, or a red one that wrote no run
    results. Installs itself in place of the installation, the project pair, the build and the
    schema drop."""

    def __init__(self, monkeypatch):
        self.outcome = "green"
        self.after = SimpleNamespace(run_results=None, get_run_results=lambda: None)
        self.after.get_run_results = lambda: self.after.run_results
        before = SimpleNamespace(run_dbt_command=lambda command: ("", "", True))
        transition = SimpleNamespace(before=before, after=self.after)
        pair = SimpleNamespace(create_for_ci=lambda *args, **kwargs: transition)
        monkeypatch.setattr(kestrovan.cli.transition, "DBTTransition", pair)
        monkeypatch.setattr(
            kestrovan.cli.lib.install,
            "setup_dbt",
            lambda dialect, version: ("", "dbt-duckdb 1.8 is already installed"),
        )
        monkeypatch.setattr(checks, "run_slim_ci", self.run_slim_ci)
        monkeypatch.setattr(checks, "delete_ci_schemas", lambda proj, schema: ("", "", True))

    def run_slim_ci(self, transition, ci_schema, retry=True):
        if self.outcome == "no results":
            self.after.run_results = None
            return ("Compilation Error in model stg_orders", "", False)
        statuses = ["success", "success" if self.outcome == "green" else "error"]
        self.after.run_results = {
            "metadata": {"dbt_version": "1.8.10", "invocation_id": "0f1e"},
            "results": [
                record("model.shop.stg_orders", statuses[1]),
                record("model.shop.orders", statuses[0]),
            ],
            "elapsed_time": 2.5,
            "args": {"which": "build", "select": ["state:modified+"], "defer": True},
        }
        return ("dbt output", "", self.outcome == "green")


@dataclass
class Story:
    seed: int
    token_kind: str
    runs: list  # of (outcome, [Fault, ...])

    @classmethod
    def of(cls, seed, runs, now):
        rng = random.Random(seed)
        token_kind = rng.choice(["personal", "App", "Actions"])
        planned = []
        for _ in range(runs):
            outcome = rng.choice(["green", "green", "red", "no results"])
            faults = [random_fault(rng, now) for _ in range(rng.randint(1, 4))]
            planned.append((outcome, faults))
        return cls(seed, token_kind, planned)

    @property
    def author(self):
        """The login and type of what the token writes."""
        return {
            "personal": (PERSON["login"], PERSON["type"]),
            "App": (APP, "Bot"),
            "Actions": (ACTIONS_BOT["login"], ACTIONS_BOT["type"]),
        }[self.token_kind]


def seeds(offset, count):
    """The seeds of `count` stories, `offset` after the run's seed (KESTROVAN_SOAK_SEED)."""
    start = drawn_seed(SOAK_SEED) + offset
    return list(range(start, start + count))


def failed_stories(failures):
    """What a failed soak says: its runs that failed, each with its story's seed, and how to run
    them again."""
    return (
        f"The stories were drawn from {SOAK_SEED}={drawn_seed(SOAK_SEED)}. Failed runs (run a "
        f"story again with {SOAK_SEED}=<its seed>):\n" + "\n".join(failures)
    )


class Soak:
    """Runs stories and checks each run; the failures found, each naming its seed and run."""

    def __init__(self, monkeypatch, capfd, caplog, tmp_path):
        self.monkeypatch = monkeypatch
        self.capfd = capfd
        self.caplog = caplog
        self.tmp_path = tmp_path
        self.build = Build(monkeypatch)
        self.pauses = []
        import time

        monkeypatch.setattr(time, "sleep", lambda seconds: self.pauses.append(seconds))
        install_fast_github(monkeypatch, timeout=TIMEOUTS)
        caplog.set_level("INFO", logger="kestrovan.cli.lib.logger")
        self.failures = []
        self.runs = 0

    def story(self, story):
        with GithubStub() as gh:
            gh.add_pull(17, head_sha="feedc0de")
            if story.token_kind == "personal":
                gh.users[GITHUB_TOKEN] = PERSON
            elif story.token_kind == "App":
                gh.apps[GITHUB_TOKEN] = APP
            others = [
                gh.add_comment(17, HEADER + "made to look like the report"),
                gh.add_comment(17, HEADER + "their report", user="other-ci[bot]", user_type="Bot"),
            ]
            if story.token_kind != "personal":
                # The same login as the bot's, as a person: someone else.
                others.append(
                    gh.add_comment(
                        17, HEADER + "look-alike", user=story.author[0], user_type="User"
                    )
                )
            kept = [dict(c) for c in others]
            self.refused_before = False
            for number, (outcome, faults) in enumerate(story.runs):
                where = f"seed {story.seed} ({story.token_kind} token), run {number} ({outcome})"
                for fault in faults:
                    fault.apply(gh)
                problems = self.run(gh, story, outcome, faults, others, kept)
                self.runs += 1
                self.refused_before = self.refused_before or any(f.refusal for f in faults)
                if problems:
                    listed = "".join(f"\n    {f.words}" for f in faults)
                    self.failures.append(f"{where}: {'; '.join(problems)}\n  faults:{listed}")
                # GitHub's faults last one run: a write it held is stored now or never.
                gh._failures.clear()
                gh._delays.clear()
                gh._held.clear()
                if story.token_kind == "personal" and len(others) == 2 and bots_comments(gh, story):
                    # The person the token acts for writes below the bot's report, beginning with
                    # its header: their comment, never the bot's.
                    others.append(gh.add_comment(17, HEADER + "my notes on it", **PERSON_AUTHOR))
                    kept.append(dict(others[-1]))

    def run(self, gh, story, outcome, faults, others, kept):
        self.build.outcome = outcome
        self.build.after.run_results = None
        event = self.tmp_path / "event.json"
        url = "https://api.github.com/repos/acme/shop-dbt/pulls/17"
        event.write_text(
            json.dumps(
                {"action": "synchronize", "pull_request": {"_links": {"self": {"href": url}}}}
            )
        )
        for name in FLOW_SETTINGS:
            self.monkeypatch.delenv(name, raising=False)
        env = {
            "DBT_VERSION": "1.8",
            "DIALECT": "duckdb",
            "ARTIFACTS_PATH": str(self.tmp_path),
            "GITHUB_EVENT_PATH": str(event),
            "GITHUB_API_URL": gh.base_url,
        }
        for name, value in env.items():
            self.monkeypatch.setenv(name, value)
        self.monkeypatch.delenv("KESTROVAN_CLOUD_API_URL", raising=False)
        self.caplog.clear()
        self.capfd.readouterr()
        first_request = len(gh.requests)
        earlier = set(gh.check_runs)
        error = None
        try:
            kestrovan.cli.main.ci(org_id=ORG, github_token=GITHUB_TOKEN, token=TOKEN)
        except Exception as e:  # noqa: BLE001  the flow's error is part of what is checked
            error = e
        out, err = self.capfd.readouterr()
        printed = out + err
        if error is not None:
            # What the program prints on its way out: the error's trace, its causes included.
            printed += "".join(traceback.format_exception(error))
        printed += "\n".join(
            r.getMessage() + "".join(traceback.format_exception(*r.exc_info)) if r.exc_info else ""
            for r in self.caplog.records
        )
        ended = SimpleNamespace(
            error=error,
            printed=printed,
            earlier=earlier,
            first_request=first_request,
            refused_before=self.refused_before,
        )
        return check_run(gh, story, (outcome, faults), (others, kept), ended)


# The conclusions a required check takes for passing.
PASSING = ("success", "neutral", "skipped")


def bots_comments(gh, story, others=()):
    """The comments of the token's identity that begin with the header, but for `others`."""
    login, kind = story.author
    theirs = {c["id"] for c in others}
    return [
        c
        for c in gh.comments[17]
        if (c["user"]["login"], c["user"]["type"]) == (login, kind)
        and c["body"].startswith(HEADER)
        and c["id"] not in theirs
    ]


def read_failed_in_all_its_tries(error, faults):
    """Whether `error` is a read's whose faults could fail it in every try of its client: then the
    run may end on it, before any check run, or with its check runs failed or cancelled."""
    said = str(error)
    if not said.startswith("GET "):
        return False
    route = said.removeprefix("GET ").split(":", 1)[0]
    failures = sum(
        f.read_failures[1]
        for f in faults
        if f.read_failures is not None and re.search(f.read_failures[0], route)
    )
    return failures >= CLIENT_TRIES


def completion_refused(sent, check_run):
    """Whether a check run still open is one whose completion GitHub would not take: the last
    request of `sent` for it was a completion GitHub refused for good, or the way out gave up on it
    at GitHub's secondary limit, whose minute does not fit its bound (nothing was sent for it after
    the last request GitHub refused so)."""
    for_it = [r for r in sent if r.path.endswith(f"/check-runs/{check_run}")]
    if for_it and for_it[-1].method == "PATCH" and for_it[-1].answered in REFUSALS:
        return True
    limited = [i for i, r in enumerate(sent) if r.answered == (403, SECONDARY["message"])]
    return bool(limited) and not any(
        r.path.endswith(f"/check-runs/{check_run}") for r in sent[limited[-1] + 1 :]
    )


def check_run(gh, story, plan, comments, ended):
    """What must hold after every run, whatever GitHub did: a red build never shown passing (the
    check run GitHub shows, its newest, never passes and none is green), a green build never failed
    by passing faults, every check run of the run completed (but for one whose completion GitHub
    refused, or the way out gave up on at a secondary limit), the bot's comments one report, this
    run's (unless GitHub refused a request for good, or the check run says the comment could not be
    written), nobody else's comment touched, the person's own included, the run's error reported,
    and no token and no host in anything written or printed. A read that its faults fail in every
    try of its client may end the run on an error that names it. The problems found."""
    outcome, faults = plan
    others, kept = comments
    error, printed, first_request = ended.error, ended.printed, ended.first_request
    problems = []
    refused = any(f.refusal for f in faults)
    green = outcome == "green"
    this_run = [
        r for i, r in gh.check_runs.items() if r["name"] == "Slim CI" and i not in ended.earlier
    ]
    conclusions = {r.get("conclusion") for r in this_run}
    shown = max(this_run, key=lambda r: r["id"]) if this_run else None
    if not green and "success" in conclusions:
        problems.append("a red build shown green")
    if not green and shown is not None and shown.get("conclusion") in PASSING:
        problems.append(f"a red build shown {shown.get('conclusion')} by check run {shown['id']}")
    given_up = error is not None and read_failed_in_all_its_tries(error, faults)
    if green and not refused and not given_up:
        if error is not None:
            problems.append(f"a green build failed by passing faults: {error}")
        if "success" not in conclusions:
            problems.append(f"a green build concluded {sorted(map(str, conclusions))}")
    if not green and not refused and error is not None and not given_up:
        problems.append(f"a red build ended on an error: {error}")
    open_runs = [
        (r["id"], r["name"], r["status"])
        for i, r in gh.check_runs.items()
        if i not in ended.earlier
        and r["status"] != "completed"
        and not completion_refused(gh.requests[first_request:], i)
    ]
    if open_runs:
        problems.append(f"check runs left open: {open_runs}")
    # A run refused before its build wrote no comment: the one before is an earlier build's.
    wrote_comment = any(
        r.method in ("POST", "PATCH") and "/comments" in r.path for r in gh.requests[first_request:]
    )
    bots = bots_comments(gh, story, others)
    # A comment that could not be written is said in the check run's text; the build's result
    # stands, and the comment shows an earlier build, or none.
    not_written = any(
        "could not be written" in (r.get("output") or {}).get("text", "") for r in this_run
    )
    if not refused and not ended.refused_before and not given_up:
        # Twins GitHub would not delete show the one report.
        if len({c["body"] for c in bots}) > 1:
            problems.append(f"{len(bots)} bot comments that differ")
        # Without run results the build writes no comment: the one before stays.
        if outcome != "no results" and not not_written:
            if not bots:
                problems.append("no bot comment")
            elif ("Run succeeded" in bots[0]["body"]) != green:
                problems.append("the comment does not show this run's build")
    elif any("Run succeeded" in c["body"] for c in bots) and outcome == "red" and wrote_comment:
        if not not_written:
            problems.append("a red build's comment shown green")
    if error is not None and f"CI Failed: {error}" not in printed:
        problems.append(f"the run's error not reported: {error}")
    for before, now in zip(kept, others, strict=True):
        if now not in gh.comments[17] or now["body"] != before["body"]:
            problems.append(f"another's comment {before['id']} touched")
    if gh.foreign_edits or gh.foreign_deletes:
        problems.append(f"edits of others: {gh.foreign_edits}, deletes: {gh.foreign_deletes}")
    sent = gh.requests[first_request:]
    for request in sent:
        if request.method != "GET" and request.path.endswith(tuple(f"/{c['id']}" for c in kept)):
            problems.append(f"{request.method} {request.path} sent to another's comment")
    host = gh.base_url.removeprefix("http://")
    written = json.dumps([r.body for r in sent])
    for secret, what in [(GITHUB_TOKEN, "the token"), (TOKEN, "the cloud token")]:
        if secret in printed or secret in written:
            problems.append(f"{what} printed or written")
    for trace_of_host in (host, "HTTPConnectionPool", "host='"):
        if trace_of_host in printed or trace_of_host in written:
            problems.append(f"the host ({trace_of_host}) printed or written")
    return problems
