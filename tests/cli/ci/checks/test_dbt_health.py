"""Four-stage health check of a dbt project."""

from pathlib import Path

import pytest

from kestrovan.cli.ci.checks.dbt_health import run_dbt_health_check
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.project import DBTProject


class Recorder:
    """Answers each stage's dbt operation with a recorded (output, error, success)."""

    def __init__(self, **answers):
        self.answers = answers
        self.calls = []

    def run_dbt_command(self, command, **kwargs):
        self.calls.append((tuple(command), kwargs))
        return self.answers.get(command[0], (f"{command[0]} out", "", True))

    def dbt_parse(self):
        self.calls.append(("parse",))
        return self.answers.get("parse", ("parse out", "", True))

    def dbt_docs_generate(self, compile=True):
        self.calls.append(("docs", compile))
        return self.answers.get("docs", ("", "", True))


def test_all_stages_pass(capsys):
    project = Recorder()
    assert run_dbt_health_check(project) is None
    assert capsys.readouterr().out == (
        "Running dbt debug...\n✅ dbt debug successful\ndebug out\n"
        "Running dbt deps...\n✅ dbt deps successful\ndeps out\n"
        "Running dbt parse...\n✅ dbt parse successful\nparse out\n"
        "Running dbt docs generate...\n✅ dbt docs generate successful\n\n"
    )
    assert project.calls == [(("debug",), {}), (("deps",), {}), ("parse",), ("docs", False)]


@pytest.mark.parametrize(
    "stage, message, ran",
    [
        ("debug", "dbt debug failed", 1),
        ("parse", "dbt parse failed", 3),
        ("docs", "dbt docs generate failed", 4),
    ],
)
def test_first_failing_stage_stops_the_check(capsys, stage, message, ran):
    project = Recorder(**{stage: ("its output", "its error", False)})
    with pytest.raises(Exception, match=f"^{message}$") as caught:
        run_dbt_health_check(project)
    assert type(caught.value) is Exception
    assert len(project.calls) == ran
    out = capsys.readouterr().out
    assert out.endswith(f"❌ {message}\nits output\nits error\n")


@pytest.mark.dbt
def test_real_project(tiny_project, capsys):
    project = DBTProject(str(tiny_project), DBTDialect.DUCKDB, "1.8")
    run_dbt_health_check(project)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith(("Running dbt", "✅", "❌"))] == [
        "Running dbt debug...",
        "✅ dbt debug successful",
        "Running dbt deps...",
        "✅ dbt deps successful",
        "Running dbt parse...",
        "✅ dbt parse successful",
        "Running dbt docs generate...",
        "✅ dbt docs generate successful",
    ]
    assert (Path(tiny_project) / "target" / "catalog.json").exists()


@pytest.mark.dbt
def test_real_project_with_a_broken_profile(tiny_project, capsys):
    (Path(tiny_project) / "profiles.yml").write_text("tiny:\n  target: dev\n  outputs: {}\n")
    project = DBTProject(str(tiny_project), DBTDialect.DUCKDB, "1.8")
    with pytest.raises(Exception, match="^dbt debug failed$"):
        run_dbt_health_check(project)
    out = capsys.readouterr().out
    assert "❌ dbt debug failed" in out and "Running dbt deps" not in out
