"""run_slim_ci: the one dbt command chosen, the schema patch of the profile dbt is given (a private
copy; the user's file is never written) and the run results left for the report, with dbt replaced
by a recorder; the real builds are in tests/cli/ci/checks/test_slim_ci.py."""

import json
import os
from pathlib import Path

import pytest
from ruamel.yaml import YAML

from kestrovan.cli.ci.checks.slim_ci import get_slim_ci_success, run_slim_ci
from tests.cli.ci.checks.slim_ci.recorded_builds import (
    BUILD,
    PLAIN,
    PRIOR,
    RETRY,
    Pair,
    load_target,
)

pytestmark = pytest.mark.usefixtures("clean_env")


@pytest.mark.parametrize(
    "version,prior,defer,retry,expected",
    [
        ("1.8", PRIOR, True, True, RETRY),
        ("1.6", PRIOR, True, True, RETRY),
        # dbt before 1.6 has no retry: the deferred build runs.
        ("1.5", PRIOR, True, True, BUILD),
        ("1.8", None, True, True, BUILD),
        # An earlier run that built nothing leaves nothing to retry.
        ("1.8", {"results": [], "run": 0}, True, True, BUILD),
        ("1.8", {}, True, True, BUILD),
        ("1.8", PRIOR, True, False, BUILD),
        ("1.8", None, False, True, PLAIN),
        ("1.8", None, False, False, PLAIN),
    ],
)
def test_one_command_by_the_first_rule_that_holds(
    tmp_path, monkeypatch, version, prior, defer, retry, expected
):
    pair = Pair(tmp_path, monkeypatch, version=version, prior=prior, defer=defer)
    assert run_slim_ci(pair.transition, "pr_1", retry=retry) == ("dbt said", "", True)
    assert pair.commands == [expected]


@pytest.mark.parametrize(
    "profiles,schema,key",
    [
        ("duckdb", "pr-12", "schema"),
        ("duckdb", "PR_Upper.dot", "schema"),
        ("duckdb", "", "schema"),
        ("postgres", "Pr-7.X", "schema"),
        # A target without a schema key gets one: the build must not land in the base schema.
        ("duckdb-no-schema", "pr_3", "schema"),
    ],
)
def test_schema_written_unchanged_for_the_run_and_user_file_untouched(
    tmp_path, monkeypatch, profiles, schema, key
):
    pair = Pair(tmp_path, monkeypatch, dialect=profiles.split("-")[0], profiles=profiles)
    before = load_target(pair.profiles)
    run_slim_ci(pair.transition, schema, retry=False)
    assert pair.runs[-1][2] == {**before, key: schema}
    assert pair.profiles.read_bytes() == pair.original
    assert pair.transition.after.dbt_profiles_dir == str(pair.profiles.parent)


@pytest.mark.parametrize(
    "profiles,during",
    [
        ("bigquery", {"type": "bigquery", "schema": "pr_1"}),
        ("bigquery-both", {"type": "bigquery", "dataset": "pr_1", "schema": "other"}),
    ],
)
def test_bigquery_dataset_or_its_schema_alternative(tmp_path, monkeypatch, profiles, during):
    pair = Pair(tmp_path, monkeypatch, dialect="bigquery", profiles=profiles)
    run_slim_ci(pair.transition, "pr_1", retry=False)
    assert pair.runs[-1][2] == during


def test_other_targets_untouched(tmp_path, monkeypatch):
    pair = Pair(tmp_path, monkeypatch, dialect="postgres", profiles="postgres")
    seen = []
    run = pair.run

    def look(command, **kwargs):
        given = Path(pair.transition.after.dbt_profiles_dir) / "profiles.yml"
        seen.append(YAML().load(given.read_text())["tiny"]["outputs"]["prod"]["schema"])
        return run(command, **kwargs)

    pair.transition.after.run_dbt_command = look
    run_slim_ci(pair.transition, "pr_9", retry=False)
    assert seen == ["prod"]


@pytest.mark.parametrize("error", [RuntimeError("dbt blew up"), KeyboardInterrupt()])
def test_profile_untouched_when_the_run_raises(tmp_path, monkeypatch, error):
    pair = Pair(tmp_path, monkeypatch, raises=error)
    with pytest.raises(type(error)):
        run_slim_ci(pair.transition, "pr_1", retry=False)
    assert pair.runs[0][2]["schema"] == "pr_1"
    assert pair.profiles.read_bytes() == pair.original
    assert pair.transition.after.dbt_profiles_dir == str(pair.profiles.parent)


@pytest.mark.parametrize("schema", ['pr"1', "pr'1", "pr`1", "pr\\1", "pr;drop", "pr\n1", "pr\x001"])
def test_schema_names_that_break_out_of_quoting_are_refused(tmp_path, monkeypatch, schema):
    pair = Pair(tmp_path, monkeypatch)
    with pytest.raises(ValueError, match="cannot be used in a schema name"):
        run_slim_ci(pair.transition, schema, retry=False)
    assert pair.runs == []
    assert pair.profiles.read_bytes() == pair.original


def test_no_schema_is_refused_before_anything_changes(tmp_path, monkeypatch):
    pair = Pair(tmp_path, monkeypatch)
    with pytest.raises(ValueError, match="^ci_schema argument is required$"):
        run_slim_ci(pair.transition, None, retry=False)
    assert pair.runs == [] and pair.profiles.read_bytes() == pair.original


def test_missing_project_file_is_an_error_with_the_profile_untouched(tmp_path, monkeypatch):
    pair = Pair(tmp_path, monkeypatch)
    os.remove(tmp_path / "pr" / "dbt_project.yml")
    with pytest.raises(Exception, match="^No dbt project yml found$"):
        run_slim_ci(pair.transition, "pr_1", retry=False)
    assert pair.runs == [] and pair.profiles.read_bytes() == pair.original


def test_the_builds_own_results_are_loaded(tmp_path, monkeypatch):
    pair = Pair(tmp_path, monkeypatch, prior=PRIOR)
    run_slim_ci(pair.transition, "pr_1", retry=False)
    assert pair.transition.after.run_results["run"] == 1


@pytest.mark.parametrize("prior,retry", [(PRIOR, False), (None, False), (PRIOR, True)])
def test_an_earlier_runs_results_never_pass_for_this_runs(tmp_path, monkeypatch, prior, retry):
    """dbt stopped before writing run_results.json (a project that does not parse, a lost
    connection): the earlier file is not taken for this build's results."""
    pair = Pair(tmp_path, monkeypatch, prior=prior, writes=False)
    results = tmp_path / "pr" / "target" / "run_results.json"
    if prior is None:
        results.write_text(json.dumps(PRIOR))  # left over from an earlier build
    run_slim_ci(pair.transition, "pr_1", retry=retry)
    assert pair.transition.after.run_results is None
    assert not results.exists()
    assert get_slim_ci_success(pair.transition) is False


def test_retry_reads_the_earlier_results_from_the_target(tmp_path, monkeypatch):
    pair = Pair(tmp_path, monkeypatch, prior=PRIOR)
    seen = []
    plain = pair.run

    def run(command, **kwargs):
        seen.append(json.loads(open(pair.transition.after.run_results_path).read()))
        return plain(command, **kwargs)

    pair.transition.after.run_dbt_command = run
    run_slim_ci(pair.transition, "pr_1", retry=True)
    assert seen == [PRIOR]
    assert pair.transition.after.run_results["run"] == 1
