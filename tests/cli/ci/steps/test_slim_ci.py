"""The Slim CI check step run by the bot against the stand-in GitHub: the requests of each outcome.

The first tests replace the build and its report (looked up at call time in
kestrovan.cli.ci.checks.slim_ci) to pin the exact sequences; the last ones run real dbt builds."""

import json
import re
import shutil
import time

import pytest

from kestrovan.cli.ci.checks import slim_ci as checks
from kestrovan.cli.ci.github_bot import HEADER, CIConfig, GithubCIBot
from kestrovan.cli.ci.steps.breaking_changes import BreakingChangesCheck
from kestrovan.cli.ci.steps.cost_optimization import CostOptimizationCheck
from kestrovan.cli.ci.steps.slim_ci import SlimCICheck
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.transition import DBTTransition
from tests.cli.ci.github_stub import TOKEN, pull_request_event
from tests.helpers import FIXTURES

RUNS = "/repos/acme/shop-dbt/check-runs"
COMMENTS = "/repos/acme/shop-dbt/issues/17/comments"
SCHEMA = "kestrovan_ci_acme_shop_dbt_17"


class FakeAfter:
    def __init__(self, results):
        self.results = results

    def get_run_results(self):
        return self.results


class FakeTransition:
    def __init__(self, results):
        self.after = FakeAfter(results)


@pytest.fixture
def build(monkeypatch):
    """Replace the build and report; returns the record of the calls and the knobs."""
    state = {"calls": [], "stdout": "dbt output", "success": True, "raises": None}

    def run_slim_ci(transition, ci_schema, retry=True):
        state["calls"].append(("run_slim_ci", ci_schema, retry))
        if state["raises"]:
            raise state["raises"]
        return (state["stdout"], "", True)

    monkeypatch.setattr(checks, "run_slim_ci", run_slim_ci)
    monkeypatch.setattr(checks, "get_slim_ci_summary", lambda t, **kwargs: "REPORT")
    monkeypatch.setattr(checks, "get_slim_ci_success", lambda t: state["success"])
    monkeypatch.setattr(time, "sleep", lambda s: None)
    return state


def run_ci(gh, transition):
    bot = GithubCIBot(
        token=TOKEN,
        config=CIConfig([SlimCICheck, BreakingChangesCheck, CostOptimizationCheck]),
        event=pull_request_event(),
        github_api_url=gh.base_url,
    )
    bot.run_steps(transition=transition, retry=False, create_comment=bot.create_or_update_comment)
    return bot


def slim_writes(gh):
    """Requests of the Slim CI check run (the first created) and of the comment, in order."""
    slim = f"{RUNS}/{min(gh.check_runs)}"
    return [
        (m, p, b)
        for m, p, b in gh.writes()
        if p in (slim, COMMENTS) or p.startswith(COMMENTS[:-9] + "comments/")
    ]


def fence(text):
    return "```" + text + "```"


def test_successful_build(gh, build):
    bot = run_ci(gh, FakeTransition({"results": [{"status": "success"}]}))
    slim = f"{RUNS}/{min(gh.check_runs)}"
    assert [(m, p) for m, p, _ in gh.writes()[:3]] == [("POST", RUNS)] * 3
    assert slim_writes(gh) == [
        ("PATCH", slim, {"status": "in_progress"}),
        ("PATCH", slim, {"output": {"title": "Slim CI", "summary": "REPORT"}}),
        ("POST", COMMENTS, {"body": HEADER + "Slim CI Results:\nREPORT"}),
        ("PATCH", slim, {"status": "completed", "conclusion": "success"}),
    ]
    assert build["calls"] == [("run_slim_ci", SCHEMA, False)]
    assert [r["conclusion"] for r in gh.check_runs.values()] == ["success", "skipped", "skipped"]
    assert bot.queued_ci_steps[0].text is None


def test_failed_build_with_results(gh, build):
    build["success"] = False
    build["stdout"] = "1 of 2 FAIL"
    run_ci(gh, FakeTransition({"results": [{"status": "fail"}]}))
    slim = f"{RUNS}/{min(gh.check_runs)}"
    assert slim_writes(gh) == [
        ("PATCH", slim, {"status": "in_progress"}),
        ("PATCH", slim, {"output": {"title": "Slim CI", "summary": "REPORT"}}),
        ("POST", COMMENTS, {"body": HEADER + "Slim CI Results:\nREPORT"}),
        (
            "PATCH",
            slim,
            {
                "output": {
                    "title": "Slim CI failed",
                    "summary": fence("1 of 2 FAIL"),
                    "text": fence("1 of 2 FAIL"),
                }
            },
        ),
        ("PATCH", slim, {"status": "completed", "conclusion": "failure"}),
    ]
    # A failed build is no error: the placeholder checks still run.
    assert [r["conclusion"] for r in gh.check_runs.values()] == ["failure", "skipped", "skipped"]


@pytest.mark.parametrize("results, stdout", [(None, "abc"), ({}, "abc"), (None, "")])
def test_build_without_run_results(gh, build, results, stdout):
    build["stdout"] = stdout
    run_ci(gh, FakeTransition(results))
    slim = f"{RUNS}/{min(gh.check_runs)}"
    assert slim_writes(gh) == [
        ("PATCH", slim, {"status": "in_progress"}),
        (
            "PATCH",
            slim,
            {
                "output": {
                    "title": "Slim CI failed",
                    "summary": fence(stdout),
                    "text": fence(stdout),
                }
            },
        ),
        ("PATCH", slim, {"status": "completed", "conclusion": "failure"}),
    ]
    assert len(fence("abc")) == 9 and gh.comments[17] == []


def test_step_that_raises(gh, build):
    build["raises"] = RuntimeError("warehouse unreachable")
    with pytest.raises(RuntimeError, match="warehouse unreachable"):
        run_ci(gh, FakeTransition(None))
    slim = f"{RUNS}/{min(gh.check_runs)}"
    assert slim_writes(gh) == [
        ("PATCH", slim, {"status": "in_progress"}),
        ("PATCH", slim, {"status": "completed", "conclusion": "failure"}),
        (
            "PATCH",
            slim,
            {
                "output": {
                    "title": "Slim CI failed",
                    "summary": fence("warehouse unreachable"),
                    "text": fence("warehouse unreachable"),
                }
            },
        ),
    ]
    # The placeholder checks never ran: the bot completes their check runs as cancelled.
    assert [(r["status"], r["conclusion"]) for r in gh.check_runs.values()] == [
        ("completed", "failure"),
        ("completed", "cancelled"),
        ("completed", "cancelled"),
    ]


@pytest.mark.parametrize(
    "refusal",
    [
        lambda gh: gh.fail("PATCH", r"/check-runs/1001$", 422, {"message": "Invalid"}, times=1),
        # Never answered, its read-backs neither, until the edit's bound.
        lambda gh: gh.slow("PATCH", r"/check-runs/1001$", None, times=2, carry_out=False),
    ],
    ids=["refused", "never answered"],
)
def test_a_start_github_does_not_take_never_decides_the_build(gh, build, monkeypatch, refusal):
    """ "In progress" only decorates the check run: the build runs, and its outcome decides."""
    from tests.cli.ci.github_stub import install_fast_github

    install_fast_github(monkeypatch, timeout={15: 1, 60: 2, 5: 1})
    refusal(gh)
    run_ci(gh, FakeTransition({"results": [{"status": "success"}]}))
    edits = [b for _, p, b in gh.writes() if p.endswith("/1001")]
    assert edits[0] == {"status": "in_progress"}
    assert edits[-1] == {"status": "completed", "conclusion": "success"}
    assert build["calls"] == [("run_slim_ci", SCHEMA, False)]
    assert [r["conclusion"] for r in gh.check_runs.values()] == ["success", "skipped", "skipped"]


def test_refused_success_takes_the_error_path(gh, build):
    # in progress and the report output pass; the success conclusion is refused.
    gh.fail("PATCH", r"/check-runs/1001$", 422, {"message": "Invalid conclusion"}, times=1, skip=2)
    with pytest.raises(Exception, match="Invalid conclusion"):
        run_ci(gh, FakeTransition({"results": [{"status": "success"}]}))
    bodies = [b for _, p, b in gh.writes() if p.endswith("/1001")]
    assert bodies[-2:] == [
        {"status": "completed", "conclusion": "failure"},
        {
            "output": {
                "title": "Slim CI failed",
                "summary": bodies[-1]["output"]["text"],
                "text": bodies[-1]["output"]["text"],
            }
        },
    ]
    assert "Invalid conclusion" in bodies[-1]["output"]["text"]
    assert gh.check_runs[1001]["conclusion"] == "failure"


def test_a_success_github_may_hold_is_never_replaced_by_a_failure(gh, build):
    """GitHub stores the success conclusion, but neither its answers nor any read of the check run
    come back: the step's error path and the bot's way out leave the check run as GitHub holds
    it, and the error reaches the caller."""
    import github

    gh.fail("PATCH", r"/check-runs/1001$", 502, {"message": "Bad Gateway"}, skip=2, carry_out=True)
    gh.fail("GET", r"/check-runs/1001$", 502, {"message": "Bad Gateway"})
    with pytest.raises(github.GithubException) as caught:
        run_ci(gh, FakeTransition({"results": [{"status": "success"}]}))
    assert caught.value.status == 502
    slim = gh.check_runs[1001]
    assert (slim["status"], slim["conclusion"]) == ("completed", "success")
    assert slim["output"] == {"title": "Slim CI", "summary": "REPORT"}
    assert not any(b.get("conclusion") == "failure" for _, _, b in gh.writes())
    assert [r["conclusion"] for r in gh.check_runs.values()][1:] == ["cancelled", "cancelled"]


NOT_WRITTEN = "The comment on the pull request could not be written:\n\n```\n{}\n```"


@pytest.mark.parametrize("success", [True, False], ids=["green build", "red build"])
@pytest.mark.parametrize(
    "refusal, said",
    [
        ((422, None), f'POST {COMMENTS}: 422 {{"message": "Validation Failed"}}'),
        # Answered 500 before GitHub stored it: looked up, made once more, refused again.
        ((500, None), f'POST {COMMENTS}: 500 {{"message": "Validation Failed"}}'),
        ((502, 1), None),
    ],
    ids=["refused", "lost twice", "lost once"],
)
def test_a_comment_that_cannot_be_written_leaves_the_builds_result(
    gh, build, monkeypatch, success, refusal, said
):
    """The comment is said in the check run's text, and the check concludes as the build did."""
    from tests.cli.ci.github_stub import install_fast_github

    install_fast_github(monkeypatch, timeout={15: 1, 60: 2, 5: 1})
    status, times = refusal
    gh.fail("POST", COMMENTS + "$", status, {"message": "Validation Failed"}, times=times)
    build["success"] = success
    build["stdout"] = "dbt said"
    run_ci(gh, FakeTransition({"results": [{"status": "success" if success else "error"}]}))
    slim = gh.check_runs[min(gh.check_runs)]
    assert slim["conclusion"] == ("success" if success else "failure")
    assert [r["conclusion"] for r in gh.check_runs.values()][1:] == ["skipped", "skipped"]
    if said is None:
        assert [c["body"] for c in gh.comments[17]] == [HEADER + "Slim CI Results:\nREPORT"]
        note = {}
    else:
        assert gh.comments[17] == []
        note = {"text": NOT_WRITTEN.format(said)}
    if success:
        assert slim["output"] == {"title": "Slim CI", "summary": "REPORT", **note}
    else:
        assert slim["output"] == {
            "title": "Slim CI failed",
            "summary": fence("dbt said"),
            "text": "\n\n".join([fence("dbt said"), *note.values()]),
        }


def test_a_success_github_never_answers_takes_one_edits_bound(gh, build, monkeypatch):
    """Every request to the Slim CI check run after its report is dropped, each counted at the 60 s
    its client waits: the success is sent, read back once and sent again (181 s, the bound of one
    edit), and the step adds nothing to it; the bot's way out reads the check run once."""
    import requests

    gh.fail("PATCH", r"/check-runs/1001$", "reset", skip=2)
    gh.fail("GET", r"/check-runs/1001$", "reset")
    monkeypatch.setattr(time, "monotonic", lambda: 60 * len(gh.requests))
    with pytest.raises(requests.exceptions.ConnectionError):
        run_ci(gh, FakeTransition({"results": [{"status": "success"}]}))
    sent = [(r.method, r.body) for r in gh.requests if r.path == f"{RUNS}/1001"]
    success = {"status": "completed", "conclusion": "success"}
    assert sent[2:] == [("PATCH", success), ("GET", None), ("PATCH", success), ("GET", None)]


def test_interrupt_passes_untouched(gh, build):
    build["raises"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        run_ci(gh, FakeTransition(None))
    # The step itself sends nothing after the interrupt; the bot cancels every check run.
    slim = f"{RUNS}/{min(gh.check_runs)}"
    cancelled = {
        "status": "completed",
        "conclusion": "cancelled",
        "output": {
            "title": "Slim CI did not finish",
            "summary": "The CI run was interrupted (SIGINT) before this check finished.",
        },
    }
    assert [b for _, p, b in gh.writes() if p == slim] == [{"status": "in_progress"}, cancelled]
    assert [r["conclusion"] for r in gh.check_runs.values()] == ["cancelled"] * 3


@pytest.mark.parametrize("filler", ["x", "\u0416"])
def test_long_output_keeps_its_end(gh, build, filler):
    build["stdout"] = "start " + filler * 70000 + " Database Error: the real cause"
    run_ci(gh, FakeTransition(None))
    output = [b["output"] for _, _, b in gh.writes() if b and "output" in b][0]
    for text in (output["summary"], output["text"]):
        # Bytes are counted ("\u2026" takes three, a Cyrillic letter two); the cut never splits one.
        assert 65534 <= len(text.encode()) <= 65535
        assert text.startswith("```\u2026\n" + filler) and text.endswith("the real cause```")
    assert gh.check_runs[min(gh.check_runs)]["conclusion"] == "failure"


class LoadedAfter:
    """A pull-request project whose run results are these, for the real report."""

    def __init__(self, run_results):
        self.run_results = run_results

    def get_run_results(self):
        return self.run_results


def test_many_models_named_in_cyrillic_fit_githubs_limits(gh, monkeypatch):
    """440 passing models with Cyrillic names: the report is under 65,000 characters but over
    65,535 bytes. The check run's output is fitted in bytes and the comment in characters, so
    GitHub takes both, and the check run concludes success."""
    monkeypatch.setattr(checks, "run_slim_ci", lambda transition, ci_schema, retry: ("", "", True))
    monkeypatch.setattr(time, "sleep", lambda s: None)
    names = [f"выручка_по_регионам_и_каналам_продаж_{i:03d}" for i in range(440)]
    results = [
        {
            "status": "success",
            "timing": [{"name": "execute"}],
            "thread_id": "Thread-1",
            "execution_time": 0.21,
            "adapter_response": {"_message": "OK"},
            "message": "OK",
            "failures": None,
            "unique_id": f"model.магазин.{name}",
        }
        for name in names
    ]
    run_results = {
        "metadata": {"dbt_version": "1.8.10"},
        "elapsed_time": 12.3,
        "args": {"which": "build"},
        "results": results,
    }
    transition = FakeTransition(None)
    transition.after = LoadedAfter(run_results)
    report = checks.get_slim_ci_summary(transition)
    assert len(report) < 65000 < 65535 < len(report.encode())

    run_ci(gh, transition)
    slim = gh.check_runs[min(gh.check_runs)]
    assert (slim["status"], slim["conclusion"]) == ("completed", "success")
    summary = slim["output"]["summary"]
    assert len(summary.encode()) <= 65535
    # The summary table gave way by its own rule, with its notice; the report is whole.
    assert summary.startswith("> [!Note]\n") and checks.PARTIAL_TRUNCATE_MSG in summary
    assert summary.endswith("</details>\n")
    body = comment_body(gh)
    assert body == HEADER + "Slim CI Results:\n" + report and len(body) <= 65536
    assert all(f"<td>{name}</td>" in body for name in names)


@pytest.mark.parametrize(
    "stdout, shown",
    [
        ("abc", "```abc```"),
        # A run of three backticks or more in the text gets a fence one longer.
        ("ran ``` [x](http://e) @octocat", "````ran ``` [x](http://e) @octocat````"),
        ("a ````` b", "``````a ````` b``````"),
        # A backtick at an end of the text would lengthen the fence's own run: a space keeps them
        # apart.
        ("`quoted`", "``` `quoted` ```"),
        ("end ````", "`````end ```` `````"),
    ],
)
def test_the_failure_output_cannot_be_closed_from_inside(gh, build, stdout, shown):
    build["stdout"] = stdout
    run_ci(gh, FakeTransition(None))
    output = gh.check_runs[min(gh.check_runs)]["output"]
    assert output["summary"] == output["text"] == shown


def test_a_long_output_with_a_longer_fence_keeps_the_limit(gh, build):
    build["stdout"] = "x" * 70000 + " the real cause ````"
    run_ci(gh, FakeTransition(None))
    summary = gh.check_runs[min(gh.check_runs)]["output"]["summary"]
    assert len(summary.encode()) == 65535
    assert summary.startswith("`````\u2026\nxxx") and summary.endswith("the real cause ```` `````")


def prepare(tmp_path, fixture, change):
    """A base copy (its manifest is parsed by the transition) and a pull-request copy with `change`
    applied; returns the transition."""
    base, pr = tmp_path / "base", tmp_path / "pr"
    shutil.copytree(FIXTURES / fixture, base)
    shutil.copytree(FIXTURES / fixture, pr)
    change(pr)
    return DBTTransition.create_for_ci(
        project_dir=str(pr),
        target_dir=str(pr / "target"),
        artifacts_dir_main=str(base / "target"),
        dialect=DBTDialect.DUCKDB,
        version=DBTVersion.v1_8,
        deps=False,
    )


@pytest.fixture
def quick_sleep(monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda s: None)


def comment_body(gh):
    (comment,) = gh.comments[17]
    return comment["body"]


@pytest.mark.dbt
def test_real_build_success(gh, tmp_path, clean_env, quick_sleep, monkeypatch):
    monkeypatch.chdir(tmp_path)
    transition = prepare(
        tmp_path, "tiny", lambda pr: (pr / "models" / "fresh.sql").write_text("select 1 as x\n")
    )
    run_ci(gh, transition)
    slim = gh.check_runs[min(gh.check_runs)]
    assert (slim["status"], slim["conclusion"]) == ("completed", "success")
    assert slim["output"]["title"] == "Slim CI"
    assert slim["output"]["summary"].startswith("> [!Note]\n")
    assert comment_body(gh).startswith(HEADER + "Slim CI Results:\n> [!Note]\n")
    assert "fresh" in comment_body(gh)
    assert json.loads((tmp_path / "pr" / "target" / "run_results.json").read_text())["results"]


@pytest.mark.dbt
def test_real_build_failure(gh, tmp_path, clean_env, quick_sleep, monkeypatch):
    monkeypatch.chdir(tmp_path)
    transition = prepare(
        tmp_path,
        "failing_test",
        lambda pr: (pr / "models" / "numbers.sql").write_text("select 1 as id, 'b' as label\n"),
    )
    run_ci(gh, transition)
    slim = gh.check_runs[min(gh.check_runs)]
    assert (slim["status"], slim["conclusion"]) == ("completed", "failure")
    assert slim["output"]["title"] == "Slim CI failed"
    assert slim["output"]["summary"].startswith("```") and "no_id_one" in slim["output"]["summary"]
    assert comment_body(gh).startswith(HEADER + "Slim CI Results:\n> [!Warning]\n")


@pytest.mark.dbt
def test_real_build_without_run_results(gh, tmp_path, clean_env, quick_sleep, monkeypatch):
    monkeypatch.chdir(tmp_path)
    transition = prepare(
        tmp_path,
        "tiny",
        lambda pr: (pr / "models" / "broken.sql").write_text("select {{ oops( }}\n"),
    )
    run_ci(gh, transition)
    slim = gh.check_runs[min(gh.check_runs)]
    assert (slim["conclusion"], slim["output"]["title"]) == ("failure", "Slim CI failed")
    assert slim["output"]["summary"] == slim["output"]["text"]
    assert slim["output"]["text"].endswith("```")
    assert gh.comments[17] == []


@pytest.mark.dbt
def test_real_run_results_holding_an_empty_object_count_as_none(
    gh, tmp_path, clean_env, quick_sleep, monkeypatch
):
    """dbt's run leaves a run_results.json of "{}": the project's own read takes it as no run
    results, so the check fails with dbt's output and raises nothing."""
    monkeypatch.chdir(tmp_path)
    transition = prepare(
        tmp_path, "tiny", lambda pr: (pr / "models" / "fresh.sql").write_text("select 1 as x\n")
    )
    after = transition.after
    real_run = after.run_dbt_command

    def run_leaving_an_empty_object(command, **kwargs):
        outcome = real_run(command, **kwargs)
        with open(after.run_results_path, "w") as out:
            out.write("{}")
        return (outcome[0] + "\nmarker of this run", outcome[1], outcome[2])

    after.run_dbt_command = run_leaving_an_empty_object
    run_ci(gh, transition)
    slim = gh.check_runs[min(gh.check_runs)]
    assert (slim["status"], slim["conclusion"]) == ("completed", "failure")
    assert slim["output"]["title"] == "Slim CI failed"
    assert slim["output"]["summary"] == slim["output"]["text"]
    assert slim["output"]["summary"].endswith("marker of this run```")
    assert after.run_results == {}
    assert gh.comments[17] == []


# A pull request's author names a model so that its name is markup.
HOSTILE = "a<img src=x onerror=alert(1)>@octocat [x](http:__e)"
# The elements the report writes itself: its tables, line breaks and details sections.
PROGRAM_TAGS = {"table", "thead", "tbody", "tr", "th", "td", "br", "details", "summary"}


@pytest.mark.dbt
def test_real_build_of_a_model_named_as_markup_shows_the_name_as_text(
    gh, tmp_path, clean_env, quick_sleep, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    transition = prepare(
        tmp_path,
        "tiny",
        lambda pr: (pr / "models" / f"{HOSTILE}.sql").write_text("select 1 as x\n"),
    )
    run_ci(gh, transition)
    slim = gh.check_runs[min(gh.check_runs)]
    assert slim["conclusion"] == "success"
    shown = "a&lt;img src=x onerror=alert(1)&gt;@\u2060octocat &#91;x&#93;(http:__e)"
    for text in (comment_body(gh), slim["output"]["summary"]):
        assert shown in text
        assert set(re.findall(r"</?([A-Za-z][\w-]*)", text)) <= PROGRAM_TAGS
        assert re.search(r"@[\w-]", text) is None  # no mention
        assert "](" not in text and "<a" not in text  # no link
