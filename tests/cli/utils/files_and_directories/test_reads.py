"""Bounded reads: a pipe, a device, a huge or endless file in place of an artifact, a project or
profiles file, a schema YAML file or the event file is refused at once, naming it; a file that
does not fit in memory is named."""

import os
import resource

import pytest

from tests.bad_files import (
    ARTIFACT_LIMIT,
    EDIT,
    GET_RUN_RESULTS,
    TEXT_LIMIT,
    YAML_LIMIT,
    escaped,
    failed_run,
    kestrovan,
    put_in_place,
    python,
    refusal,
)
from tests.helpers import project_options


@pytest.fixture
def shop(seeded_copy):
    return seeded_copy


FROM_ENV = "from kestrovan.cli.ci.github_models import GithubEvent; GithubEvent.from_env()"

# Where the file stands, its size limit, how the run is started and how its error surfaces.
PLACES = {
    "manifest.json": (
        "target/manifest.json",
        ARTIFACT_LIMIT,
        lambda shop, path: kestrovan("lineage", "model.shop.customers", *project_options(shop)),
        failed_run,
    ),
    "catalog.json": (
        "target/catalog.json",
        ARTIFACT_LIMIT,
        lambda shop, path: kestrovan("lineage", "model.shop.customers", *project_options(shop)),
        failed_run,
    ),
    "run_results.json": (
        "target/run_results.json",
        ARTIFACT_LIMIT,
        lambda shop, path: python(GET_RUN_RESULTS, str(shop)),
        escaped,
    ),
    "compiled SQL": (
        "target/compiled/shop/models/marts/customers.sql",
        TEXT_LIMIT,
        lambda shop, path: kestrovan("lineage", "model.shop.customers", *project_options(shop)),
        failed_run,
    ),
    "dbt_project.yml": (
        "dbt_project.yml",
        YAML_LIMIT,
        lambda shop, path: kestrovan("parse", *project_options(shop)),
        failed_run,
    ),
    "profiles.yml": (
        "profiles.yml",
        YAML_LIMIT,
        lambda shop, path: kestrovan("parse", *project_options(shop)),
        failed_run,
    ),
    "--yaml-file-path": (
        "models/marts/schema.yml",
        YAML_LIMIT,
        lambda shop, path: kestrovan("write-yaml", "--yaml-file-path", str(path), "--data", EDIT),
        escaped,
    ),
    "event file": (
        "event.json",
        TEXT_LIMIT,
        lambda shop, path: python(FROM_ENV, env={"GITHUB_EVENT_PATH": str(path)}),
        escaped,
    ),
}
KINDS = ["pipe", "device", "huge", "endless"]
# Reading a whole artifact's limit from /proc takes long: the count while reading is shown on the
# smaller limits.
CASES = [
    (place, kind)
    for place in PLACES
    for kind in KINDS
    if not (kind == "endless" and PLACES[place][1] == ARTIFACT_LIMIT)
]


@pytest.mark.parametrize("place, kind", CASES)
def test_what_is_no_regular_file_of_bounded_size_is_refused_at_once_naming_it(shop, place, kind):
    relative, limit, start, outcome = PLACES[place]
    path = shop / relative
    if kind == "endless" and not os.access("/proc/self/pagemap", os.R_OK):
        pytest.skip("/proc/self/pagemap cannot be read here")
    put_in_place(path, kind, limit)

    said = outcome(start(shop, path))

    if outcome is escaped:
        assert said == "ValueError: " + refusal(path, kind, limit)
    else:
        assert said == refusal(path, kind, limit)


def little_memory():
    # Room for the interpreter and the program, not for an endless file read to the artifact limit.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def test_a_file_that_does_not_fit_in_memory_is_named(shop):
    if not os.access("/proc/self/pagemap", os.R_OK):
        pytest.skip("/proc/self/pagemap cannot be read here")
    path = shop / "target" / "run_results.json"
    put_in_place(path, "endless", None)

    said = escaped(python(GET_RUN_RESULTS, str(shop), memory=little_memory))

    assert said == f"MemoryError: '{path}' does not fit in memory"
