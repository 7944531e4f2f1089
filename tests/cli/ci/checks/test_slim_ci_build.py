"""run_slim_ci and get_slim_ci_success: the one dbt command chosen, the schema patch of the profile
dbt is given (a private copy; the user's file is never written) and the run results left for the
report, with dbt replaced by a recorder; the real builds are in tests/cli/test_main_slim_ci.py."""

import json
import os
from pathlib import Path

import pytest
from ruamel.yaml import YAML

from cli.ci.slim_ci_projects import LoadedTransition
from kestrovan.cli.ci.checks.slim_ci import get_slim_ci_success, run_slim_ci
from kestrovan.cli.project import DBTProject
from kestrovan.cli.transition import DBTTransition

pytestmark = pytest.mark.usefixtures("clean_env")

PROFILES = {
    "duckdb": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
              "      path: one.duckdb\n      schema: main  # the base schema\n",
    "duckdb-no-schema": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
                        "      path: one.duckdb\n",
    "postgres": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: postgres\n"
                "      host: h\n      schema: analytics\n    prod:\n      type: postgres\n"
                "      schema: prod\n",
    "bigquery": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n"
                "      schema: ds\n",
    "bigquery-both": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n"
                     "      dataset: ds\n      schema: other\n",
}


def load_target(profiles_yml):
    document = YAML().load(profiles_yml.read_text())
    return dict(document["tiny"]["outputs"]["dev"])


class Pair:
    """A transition over two small project folders whose dbt runs are recorded: each run notes
    its command, keywords and the profile target that dbt would read at that moment."""

    def __init__(self, tmp_path, monkeypatch, dialect="duckdb", version="1.8", profiles="duckdb",
                 prior=None, defer=True, writes=True, raises=None):
        self.profiles = tmp_path / "profiles" / "profiles.yml"
        self.profiles.parent.mkdir()
        self.profiles.write_text(PROFILES[profiles])
        monkeypatch.setenv("DBT_PROFILES_DIR", str(self.profiles.parent))
        for name in ("base", "pr"):
            (tmp_path / name / "target").mkdir(parents=True)
            (tmp_path / name / "dbt_project.yml").write_text("name: tiny\nprofile: tiny\n")
        (tmp_path / "base" / "target" / "manifest.json").write_text(json.dumps({"nodes": {}}))
        before = DBTProject(dbt_root_path=str(tmp_path / "base"), dialect=dialect, version=version)
        after = DBTProject(dbt_root_path=str(tmp_path / "pr"), dialect=dialect, version=version)
        if prior is not None:
            (tmp_path / "last").mkdir()
            (tmp_path / "last" / "run_results.json").write_text(json.dumps(prior))
        self.runs = []
        self.writes, self.raises = writes, raises
        after.run_dbt_command = self.run
        self.transition = DBTTransition(
            before, after, defer=defer,
            prior_run_results_dir=str(tmp_path / "last") if prior is not None else None)
        self.original = self.profiles.read_bytes()

    def given_target(self):
        """The profile target that dbt would read now; the user's file stays as it was."""
        assert self.profiles.read_bytes() == self.original
        return load_target(Path(self.transition.after.dbt_profiles_dir) / "profiles.yml")

    def run(self, command, **kwargs):
        self.runs.append((list(command), kwargs, self.given_target()))
        if self.raises:
            raise self.raises
        if self.writes:
            with open(self.transition.after.run_results_path, "w") as out:
                json.dump({"results": [{"status": "success"}], "run": len(self.runs)}, out)
        return ("dbt said", "", True)

    @property
    def commands(self):
        return [(command, kwargs) for command, kwargs, _ in self.runs]


PRIOR = {"results": [{"status": "error"}], "run": 0}
BUILD = (["build", "-s", "state:modified+"], {"write_json": True, "defer": True})
RETRY = (["retry"], {"write_json": True})
PLAIN = (["build"], {"write_json": True})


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
def test_one_command_by_the_first_rule_that_holds(tmp_path, monkeypatch, version, prior, defer,
                                                  retry, expected):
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
def test_schema_written_unchanged_for_the_run_and_user_file_untouched(tmp_path, monkeypatch,
                                                                      profiles, schema, key):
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


# --- the run results left behind -------------------------------------------------------------------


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


# --- success ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "statuses,expected",
    [
        (["success", "pass"], True),
        ([], True),
        (["success", "fail"], False),
        (["error", "success"], False),
        (["success", "warn"], False),
        (["skipped"], False),
        (["Success"], False),
        ([None], False),
    ],
)
def test_success_statuses(statuses, expected):
    holder = LoadedTransition({"results": [{"status": status} for status in statuses]})
    assert get_slim_ci_success(holder) is expected


def test_success_reads_every_record():
    holder = LoadedTransition({"results": [{"status": "fail"}, {"unique_id": "no status"}]})
    with pytest.raises(KeyError):
        get_slim_ci_success(holder)


def test_success_needs_loaded_run_results():
    holder = LoadedTransition(None)
    del holder.after.run_results
    with pytest.raises(AttributeError):
        get_slim_ci_success(holder)
