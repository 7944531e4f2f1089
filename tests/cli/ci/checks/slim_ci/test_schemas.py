"""The schemas dbt derives from the CI schema: the CI schema fitted to the warehouse's limit with
room for the custom schemas of the nodes that make relations, and the drop of what a build made,
with dbt replaced by a recorder."""

import hashlib
import json
import re
from pathlib import Path

import pytest

from kestrovan.cli.ci.checks.slim_ci import delete_ci_schemas, run_slim_ci
from tests.cli.ci.checks.slim_ci.recorded_builds import BUILD, Pair
from tests.cli.preview.warehouse_projects import StandInProject, leftovers

pytestmark = pytest.mark.usefixtures("clean_env")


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
