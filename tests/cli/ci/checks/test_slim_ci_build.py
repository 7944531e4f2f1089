"""run_slim_ci and get_slim_ci_success: the one dbt command chosen, the schema patch of the profile
dbt is given (a private copy; the user's file is never written), the CI schema fitted to the
warehouse's limit with room for the schemas dbt derives from it, and the run results left for the
report, with dbt replaced by a recorder; the real builds are in
tests/cli/main/test_bodies_slim_ci.py."""

import hashlib
import json
import os
import re
from pathlib import Path

import pytest
from ruamel.yaml import YAML

from kestrovan.cli.ci.checks.slim_ci import delete_ci_schemas, get_slim_ci_success, run_slim_ci
from kestrovan.cli.project import DBTProject
from kestrovan.cli.transition import DBTTransition
from tests.cli.ci.slim_ci_projects import LoadedTransition
from tests.cli.preview.warehouse_projects import StandInProject, leftovers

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

    def __init__(
        self,
        tmp_path,
        monkeypatch,
        dialect="duckdb",
        version="1.8",
        profiles="duckdb",
        prior=None,
        defer=True,
        writes=True,
        raises=None,
        nodes=None,
        parses=True,
    ):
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
        self.nodes, self.parses = nodes or {}, parses
        after.run_dbt_command = self.run
        after.dbt_parse = self.parse
        self.transition = DBTTransition(
            before,
            after,
            defer=defer,
            prior_run_results_dir=str(tmp_path / "last") if prior is not None else None,
        )
        self.original = self.profiles.read_bytes()

    def given_target(self):
        """The profile target that dbt would read now; the user's file stays as it was."""
        assert self.profiles.read_bytes() == self.original
        return load_target(Path(self.transition.after.dbt_profiles_dir) / "profiles.yml")

    def parse(self):
        self.runs.append((["parse"], {}, self.given_target()))
        if not self.parses:
            return ("Compilation Error", "", False)
        with open(self.transition.after.manifest_path, "w") as out:
            json.dump({"nodes": self.nodes}, out)
        return ("parsed", "", True)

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


# --- the CI schema and the schemas dbt derives from it --------------------------------------------


def node(kind, name, schema=None, **config):
    """A manifest node of `kind` with the custom schema `schema` and other config."""
    if schema is not None:
        config["schema"] = schema
    return {
        f"{kind}.tiny.{name}": {
            "unique_id": f"{kind}.tiny.{name}",
            "resource_type": kind,
            "name": name,
            "original_file_path": f"{kind}s/{name}.sql",
            "schema": "analytics",
            "config": config,
        }
    }


def nodes(*parts):
    return {key: value for part in parts for key, value in part.items()}


def shortened(name, room):
    """An over-long name fitted into `room` bytes: its head, "_" and a digest of the whole."""
    return name[: room - 13] + "_" + hashlib.sha256(name.encode()).hexdigest()[:12]


S63 = "kestrovan_ci_acme_corporation_data_platform_analytics_models_17"
MARKETING = node("model", "leads", "marketing")


@pytest.mark.parametrize(
    "ci_schema, manifest_nodes, built",
    [
        # Room to spare: the name as given.
        ("kestrovan_ci_acme_shop_19", MARKETING, "kestrovan_ci_acme_shop_19"),
        (S63[:53], MARKETING, S63[:53]),
        # "_marketing" needs 10 bytes: the name is shortened to 53.
        (S63, MARKETING, shortened(S63, 53)),
        (S63[:54], MARKETING, shortened(S63[:54], 53)),
        # The longest custom schema counts, its surrounding spaces trimmed as dbt does.
        (
            S63,
            nodes(MARKETING, node("seed", "codes", " finance_reporting ")),
            shortened(S63, 63 - 18),
        ),
        # A test that stores its failures builds into "<schema>_dbt_test__audit".
        (
            S63,
            node("test", "not_null_id", "dbt_test__audit", store_failures=True),
            shortened(S63, 63 - 16),
        ),
        (
            S63,
            node("test", "unique_id", "dbt_test__audit", store_failures_as="view"),
            shortened(S63, 63 - 16),
        ),
        # Nothing is built into these: no room is kept for them.
        (
            S63,
            nodes(
                node("model", "eph", "marketing", materialized="ephemeral"),
                node("test", "not_null_id", "dbt_test__audit", store_failures=False),
                node("snapshot", "history", "snapshots", target_schema="snapshots"),
                node("analysis", "look", "marketing"),
                node("model", "plain"),
            ),
            S63,
        ),
        # Over the limit without custom schemas: as before.
        (S63 + "_x", {}, shortened(S63 + "_x", 63)),
    ],
    ids=[
        "short",
        "just-fits",
        "full-63",
        "one-over",
        "longest-trimmed",
        "stored-failures",
        "stored-failures-as-view",
        "no-relation",
        "no-custom-schema",
    ],
)
def test_ci_schema_leaves_room_for_the_derived_schemas(
    tmp_path, monkeypatch, ci_schema, manifest_nodes, built
):
    pair = Pair(
        tmp_path, monkeypatch, dialect="postgres", profiles="postgres", nodes=manifest_nodes
    )
    assert run_slim_ci(pair.transition, ci_schema, retry=False) == ("dbt said", "", True)
    # The project is parsed with the CI schema's profile first, then built into the fitted name.
    assert [(command, target["schema"]) for command, _, target in pair.runs] == [
        (["parse"], ci_schema),
        (BUILD[0], built),
    ]
    assert len(built.encode()) <= 63
    assert pair.profiles.read_bytes() == pair.original


def test_duckdb_has_no_limit_and_is_not_parsed_first(tmp_path, monkeypatch):
    pair = Pair(tmp_path, monkeypatch, nodes=MARKETING)
    run_slim_ci(pair.transition, S63 * 3, retry=False)
    assert [(command, target["schema"]) for command, _, target in pair.runs] == [
        (BUILD[0], S63 * 3)
    ]


def test_a_project_that_does_not_parse_is_built_to_report_why(tmp_path, monkeypatch):
    pair = Pair(tmp_path, monkeypatch, dialect="postgres", profiles="postgres", parses=False)
    run_slim_ci(pair.transition, S63, retry=False)
    assert [(command, target["schema"]) for command, _, target in pair.runs] == [
        (["parse"], S63),
        (BUILD[0], S63),
    ]


@pytest.mark.parametrize(
    "ci_schema, custom",
    [
        # 63 - 50 leaves 13 bytes: no room for a head, "_" and the 12-digit digest.
        (S63, "m" * 49),
        # Longer than any schema name the warehouse keeps.
        ("pr_1", "m" * 63),
    ],
    ids=["no-room-for-the-shortened-name", "custom-alone-too-long"],
)
def test_a_custom_schema_that_leaves_no_room_is_refused_before_the_build(
    tmp_path, monkeypatch, ci_schema, custom
):
    pair = Pair(
        tmp_path,
        monkeypatch,
        dialect="postgres",
        profiles="postgres",
        nodes=node("model", "leads", custom),
    )
    with pytest.raises(ValueError, match=f"the custom schema '{custom}' leaves no room") as info:
        run_slim_ci(pair.transition, ci_schema, retry=False)
    assert ci_schema in str(info.value) and "63 bytes" in str(info.value)
    assert [command for command, _, _ in pair.runs] == [["parse"]]
    assert pair.profiles.read_bytes() == pair.original


class DroppingProject(StandInProject):
    """A stand-in project whose target directory may hold a manifest; drops are recorded."""

    def mount_manifest(self, read=True, force_read=False, force_run=False):
        super().mount_manifest(read, force_read, force_run)
        self.manifest = json.loads(Path(self.manifest_path).read_text())


def dropped(project):
    """The schema names of each recorded drop, in the order the macro drops them."""
    return [re.findall(r"schema='([^']*)'", run.text) for run in project.runs]


def with_manifest(tmp_path, manifest_nodes, dialect="postgres"):
    project = DroppingProject(tmp_path / "pr", dialect, output="dropped")
    if manifest_nodes is not None:
        Path(project.target_path).mkdir()
        Path(project.manifest_path).write_text(json.dumps({"nodes": manifest_nodes}))
    return project


def built_into(schema, record):
    """`record` (one node) as the build left it: dbt put it into `schema`."""
    [(key, value)] = record.items()
    return {key: {**value, "schema": schema}}


S1 = "kestrovan_ci_acme_shop_1"


def test_the_drop_takes_the_ci_schema_and_what_the_manifest_says_was_derived(tmp_path):
    project = with_manifest(
        tmp_path,
        nodes(
            built_into(S1 + "_marketing", MARKETING),
            # A project's own generate_schema_name may name it otherwise; dbt's record counts.
            built_into(S1 + "_finance_eu", node("seed", "codes", "finance")),
            built_into(
                S1 + "_dbt_test__audit",
                node("test", "not_null_id", "dbt_test__audit", store_failures=True),
            ),
            # Another pull request's schemas, though their names begin like this one's.
            built_into("kestrovan_ci_acme_shop_19", node("model", "other")),
            built_into(S1 + "0_marketing", node("model", "odd")),
            # Nothing is built for these.
            built_into(
                S1 + "_ephemeral", node("model", "eph", "ephemeral", materialized="ephemeral")
            ),
            built_into(S1 + "_audit", node("test", "unique_id", "audit", store_failures=False)),
        ),
    )
    assert delete_ci_schemas(project, S1) == ("dropped", "", True)
    assert dropped(project) == [
        [S1, S1 + "_dbt_test__audit", S1 + "_finance", S1 + "_finance_eu", S1 + "_marketing"]
    ]
    assert leftovers(tmp_path / "pr") == []


@pytest.mark.parametrize(
    "ci_schema, manifest_nodes, names",
    [
        # No manifest: the build never ran, or ran nothing; only the CI schema can exist.
        (S1, None, [S1]),
        # The manifest of before the build (a build cut short): what dbt derives by default.
        (S1, built_into("analytics_marketing", MARKETING), [S1, S1 + "_marketing"]),
        # The build's own name for a long CI schema, with room for the custom schema.
        (S63, MARKETING, [shortened(S63, 53), shortened(S63, 53) + "_marketing"]),
    ],
    ids=["no-manifest", "earlier-manifest", "fitted"],
)
def test_the_drop_names_the_schemas_as_the_build_did(tmp_path, ci_schema, manifest_nodes, names):
    project = with_manifest(tmp_path, manifest_nodes)
    assert delete_ci_schemas(project, ci_schema) == ("dropped", "", True)
    assert dropped(project) == [names]


def test_a_derived_name_that_cannot_go_into_sql_is_left_and_named(tmp_path):
    project = with_manifest(tmp_path, nodes(MARKETING, node("model", "eu", "marketing-eu'")))
    out, err, success = delete_ci_schemas(project, S1)
    assert (out, success) == ("dropped", False)
    assert err == (
        "Refusing to drop schema 'kestrovan_ci_acme_shop_1_marketing-eu'': a schema "
        "name may hold only letters, digits and underscores\n"
    )
    assert dropped(project) == [[S1, S1 + "_marketing"]]


def test_nothing_is_dropped_for_a_project_the_build_refused(tmp_path):
    project = with_manifest(tmp_path, node("model", "leads", "m" * 63))
    assert delete_ci_schemas(project, S1) == ("", "", True)
    assert project.runs == []


@pytest.mark.parametrize("ci_schema", ["pr-1", "pr;1", ""])
def test_a_ci_schema_that_cannot_go_into_sql_is_refused(tmp_path, ci_schema):
    project = with_manifest(tmp_path, MARKETING)
    with pytest.raises(ValueError, match="may hold only letters, digits and underscores"):
        delete_ci_schemas(project, ci_schema)
    assert project.runs == []


# --- the run results left behind ------------------------------------------------------------------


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
