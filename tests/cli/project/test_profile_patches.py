"""Temporary patches of profiles.yml around a function: the schema set for one call (also around
real dbt runs on PostgreSQL), the profile patch of each dialect, and the folders of killed runs."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import psycopg2
import pytest
import yaml

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.dbt.profile_helpers import MAXIMUM_BYTES_BILLED, SCHEMA_HELPER
from kestrovan.cli.project import DBTProject
from tests.helpers import ended_process_id

pytestmark = pytest.mark.usefixtures("clean_env")


def file_state(path):
    """What shows that a file was not written: its bytes, modification time and inode."""
    info = os.stat(path)
    return path.read_bytes(), info.st_mtime_ns, info.st_ino


def parsed(text):
    """The content of a YAML text with its key order (as JSON text)."""
    return json.dumps(yaml.safe_load(text))


def profiles_of(project):
    return Path(project.dbt_root_path) / "profiles.yml"


def outputs(path, profile="shop"):
    return yaml.safe_load(path.read_text())[profile]["outputs"]


def relations(facts, schemas):
    """(schema, name) of every table and view of the test database in these schemas."""
    with psycopg2.connect(**facts) as conn, conn.cursor() as cursor:
        cursor.execute(
            "select table_schema, table_name from information_schema.tables"
            " where table_schema = any(%s)",
            (list(schemas),),
        )
        rows = set(cursor.fetchall())
    conn.close()
    return rows


# A patched call gives dbt a patched copy of the profile in a private folder of its own; the
# user's profiles.yml is never written.


@pytest.fixture
def private_root(tmp_path, monkeypatch):
    """The temporary folder where patched calls make their private profile folders."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def patched_profiles(project):
    """The profiles.yml that dbt is given during a patched call."""
    return Path(project.dbt_profiles_dir) / "profiles.yml"


class BuildFailed(Exception):
    pass


@pytest.mark.parametrize(
    "force_terminal, fail",
    [(False, False), (False, True), (True, False)],
    ids=["in-process", "in-process-then-raise", "child-process"],
)
@pytest.mark.dbt
def test_set_schema_temporarily_builds_a_real_run_into_the_patched_schema(
    pg_root, pg_env, private_root, monkeypatch, force_terminal, fail
):
    monkeypatch.setenv(
        "PATH", os.pathsep.join([os.path.dirname(sys.executable), os.environ["PATH"]])
    )
    profiles = pg_root / "profiles.yml"
    state = file_state(profiles)
    project = DBTProject(dbt_root_path=str(pg_root), dialect="postgres", version="1.8")
    seen = []
    error = BuildFailed("after the run")

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(project, ci_schema=None):
        folder = Path(project.dbt_profiles_dir)
        seen.append(
            (
                folder.parent,
                os.stat(folder).st_mode & 0o777,
                outputs(patched_profiles(project), "pg_tiny")["dev"]["schema"],
            )
        )
        result = project.run_dbt_command(["run"], force_terminal=force_terminal)
        if fail:
            raise error
        return result

    if fail:
        with pytest.raises(BuildFailed) as info:
            build(project, "ci_pr_7")
        assert info.value is error
    else:
        out, err, success = build(project, "ci_pr_7")
        assert success, out + err

    assert seen == [(private_root, 0o700, "ci_pr_7")]
    assert relations(pg_env, ["ci_pr_7", "analytics"]) == {
        ("ci_pr_7", "numbers"),
        ("ci_pr_7", "big_numbers"),
    }
    assert file_state(profiles) == state
    assert project.dbt_profiles_dir == str(pg_root)
    assert list(private_root.iterdir()) == []


@pytest.mark.dbt
def test_set_schema_temporarily_patches_the_profiles_dir_dbt_reads(
    tmp_path, pg_root, pg_env, private_root, monkeypatch
):
    """Given dbt_profiles_dir wins over what a fresh search (DBT_PROFILES_DIR) finds: the file
    that dbt reads is the one patched (in a copy), and neither file is written."""
    used = tmp_path / "profiles_used"
    used.mkdir()
    shutil.move(pg_root / "profiles.yml", used / "profiles.yml")
    decoy = tmp_path / "profiles_decoy"
    decoy.mkdir()
    (decoy / "profiles.yml").write_text(
        (used / "profiles.yml").read_text().replace("schema: analytics", "schema: decoy")
    )
    states = [file_state(decoy / "profiles.yml"), file_state(used / "profiles.yml")]
    monkeypatch.setenv("DBT_PROFILES_DIR", str(decoy))
    project = DBTProject(
        dbt_root_path=str(pg_root), dialect="postgres", version="1.8", dbt_profiles_dir=str(used)
    )
    assert project.get_profiles_dir() == str(decoy)

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(project, ci_schema="ci_given_dir"):
        return project.run_dbt_command(["run"])

    out, err, success = build(project)
    assert success, out + err
    assert relations(pg_env, ["ci_given_dir", "analytics", "decoy"]) == {
        ("ci_given_dir", "numbers"),
        ("ci_given_dir", "big_numbers"),
    }
    assert [file_state(decoy / "profiles.yml"), file_state(used / "profiles.yml")] == states
    assert project.get_profiles_dir() == str(decoy)


@pytest.mark.usefixtures("drop_adapters")
def test_readers_of_the_profile_see_the_patch_during_the_call(pg_root, pg_env, private_root):
    """The project's own readers of its profile (the profile target, a warehouse connection opened
    through dbt's flags) see the patched copy while the call runs, and the user's file after it."""
    import dbt.flags

    project = DBTProject(dbt_root_path=str(pg_root), dialect="postgres", version="1.8")
    seen = {}

    @DBTProject.set_schema_temporarily("ci_schema")
    def inner(project, ci_schema):
        seen["dir"] = project.get_profiles_dir()
        seen["schema"] = project.get_profile_target()[1]["schema"]
        project.get_dbt_connection()
        seen["flags"] = dbt.flags.get_flags().PROFILES_DIR
        seen["credentials"] = project.connection.credentials.schema

    inner(project, "ci_read")
    assert Path(seen["dir"]).parent == private_root
    assert seen["flags"] == seen["dir"]
    assert (seen["schema"], seen["credentials"]) == ("ci_read", "ci_read")
    # Afterwards the search finds the user's profile again.
    assert project.get_profiles_dir() == str(pg_root)
    assert project.get_profile_target()[1]["schema"] == "analytics"
    assert "_patched_profiles_dir" not in vars(project)


SHOP_PROFILE = """\
# the team's warehouse
shop:
  target: dev
  outputs:
    dev:
      type: postgres
      host: localhost
      schema: analytics  # models land here
    prod:
      type: postgres
      host: localhost
      schema: prod_analytics
"""


@pytest.fixture
def shop(project_with):
    project = project_with(SHOP_PROFILE)
    return project, profiles_of(project)


def target_schemas(project):
    """The schema of each output, as a function wrapped by a patch sees them."""
    return {
        name: output.get("schema") for name, output in outputs(patched_profiles(project)).items()
    }


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda f, p: f(p, "ci_1"), "ci_1"),
        (lambda f, p: f(p, ci_schema="ci_1"), "ci_1"),
        (lambda f, p: f(p), "ci_default"),
        (lambda f, p: f(p, ""), ""),
    ],
    ids=["positional", "keyword", "default", "empty-text"],
)
def test_set_schema_temporarily_takes_the_schema_however_it_is_passed(
    shop, private_root, call, expected
):
    project, profiles = shop
    state = file_state(profiles)

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(project, ci_schema="ci_default"):
        text = patched_profiles(project).read_text()
        # The copy keeps the user's comments: only the patched key differs.
        assert "# the team's warehouse" in text and "# models land here" in text
        return target_schemas(project)

    assert call(build, project) == {"dev": expected, "prod": "prod_analytics"}
    assert file_state(profiles) == state
    assert list(private_root.iterdir()) == []
    assert all(entry["value"] == "" for table in SCHEMA_HELPER.values() for entry in table.values())


@pytest.mark.parametrize(
    "arg_name, call",
    [
        ("ci_schema", lambda f, p: f(p, None)),
        ("ci_schema", lambda f, p: f(p)),
        ("clone_schema", lambda f, p: f(p, "ci_1")),
    ],
    ids=["none-passed", "none-default", "no-such-parameter"],
)
def test_set_schema_temporarily_requires_a_schema(shop, private_root, arg_name, call):
    project, profiles = shop
    state = file_state(profiles)
    called = []

    @DBTProject.set_schema_temporarily(arg_name)
    def build(project, ci_schema=None):
        called.append(ci_schema)

    with pytest.raises(ValueError, match=f"^{arg_name} argument is required$"):
        call(build, project)
    assert called == []
    assert file_state(profiles) == state
    assert list(private_root.iterdir()) == []


def test_set_schema_temporarily_refuses_arguments_the_function_does_not_take(shop):
    project, profiles = shop
    state = file_state(profiles)

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(project, ci_schema="x"):
        raise AssertionError("not to be called")

    with pytest.raises(TypeError):
        build(project, "a", "b")
    with pytest.raises(TypeError):
        build(project, schema="a")
    # The project must come first positionally: it is where the patch finds the profile.
    with pytest.raises(IndexError):
        build(project=project, ci_schema="a")
    assert file_state(profiles) == state


def test_set_schema_temporarily_calls_are_independent_and_nest(shop, private_root):
    """A patch inside another sees the outer one's changes and adds its own; at its end the
    outer one's profile is dbt's again."""
    project, profiles = shop
    state = file_state(profiles)
    seen = []
    more_threads = {"postgres": {"threads": {"value": 8, "add_if_missing": True}}}

    def look(who):
        dev = outputs(patched_profiles(project))["dev"]
        seen.append((who, dev["schema"], dev.get("threads"), len(list(private_root.iterdir()))))

    @DBTProject.set_schema_temporarily("clone_schema")
    def clone(project, clone_schema):
        look("clone")
        return clone_schema.upper()

    def threads(project):
        look("threads")
        return clone(project, "ci_clone")

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(project, ci_schema):
        look("build")
        inner = DBTProject.patch_profile_temporarily(more_threads)(threads)(project)
        look("build")
        return inner

    assert clone.__name__ == "clone"
    assert build(project, "ci_a") == "CI_CLONE"
    assert clone(project, "ci_b") == "CI_B"
    assert seen == [
        ("build", "ci_a", None, 1),
        ("threads", "ci_a", 8, 2),
        ("clone", "ci_clone", 8, 3),
        ("build", "ci_a", None, 1),
        ("clone", "ci_b", None, 1),
    ]
    assert file_state(profiles) == state
    assert project.dbt_profiles_dir == str(profiles.parent)
    assert list(private_root.iterdir()) == []


BIGQUERY_PROFILE = """\
shop:
  target: dev
  outputs:
    dev:
      type: bigquery
      method: oauth
      project: acme-analytics
{keys}      threads: 4
"""


def bigquery_profile(**keys):
    return BIGQUERY_PROFILE.format(keys="".join(f"      {k}: {v}\n" for k, v in keys.items()))


def test_maximum_bytes_billed_leaves_other_dialects_untouched(project_with, private_root):
    project = project_with(SHOP_PROFILE.replace("postgres", "snowflake"), dialect="snowflake")
    profiles = profiles_of(project)
    state = file_state(profiles)
    result = object()
    calls = []

    def inner(project, *args, **kwargs):
        calls.append(
            (project, args, kwargs, project.dbt_profiles_dir, list(private_root.iterdir()))
        )
        return result

    wrapped = DBTProject.patch_profile_temporarily(MAXIMUM_BYTES_BILLED)(inner)
    assert wrapped(project, 1, two=2) is result
    assert calls == [(project, (1,), {"two": 2}, str(profiles.parent), [])]
    assert file_state(profiles) == state


@pytest.mark.parametrize("dialect", [DBTDialect.BIGQUERY, "bigquery"], ids=["member", "text"])
def test_maximum_bytes_billed_is_added_for_the_call_only(project_with, private_root, dialect):
    project = project_with(bigquery_profile(dataset="marts"), dialect=dialect)
    profiles = profiles_of(project)
    state = file_state(profiles)

    def inner(project):
        return outputs(patched_profiles(project))["dev"]

    seen = DBTProject.patch_profile_temporarily(MAXIMUM_BYTES_BILLED)(inner)(project)
    assert seen["maximum_bytes_billed"] == 1
    assert list(seen) == ["type", "method", "project", "dataset", "threads", "maximum_bytes_billed"]
    assert file_state(profiles) == state


@pytest.mark.parametrize(
    "dialect, keys, expected",
    [
        ("bigquery", {"schema": "marts"}, {"schema": "ci_9"}),
        (
            "bigquery",
            {"dataset": "marts", "schema": "other"},
            {"dataset": "ci_9", "schema": "other"},
        ),
        ("bigquery", {}, {}),
        ("snowflake", {"schema": "marts"}, {"schema": "ci_9"}),
        ("snowflake", {"dataset": "marts"}, {"dataset": "marts"}),
        ("snowflake", {}, {}),
    ],
    ids=[
        "bq-schema-only",
        "bq-dataset-and-schema",
        "bq-neither",
        "sf-schema",
        "sf-dataset-only",
        "sf-neither",
    ],
)
def test_schema_patch_per_dialect(project_with, private_root, dialect, keys, expected):
    project = project_with(bigquery_profile(**keys).replace("bigquery", dialect), dialect=dialect)
    profiles = profiles_of(project)
    state = file_state(profiles)

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(project, ci_schema):
        # A copy is given to dbt even when nothing in it changed.
        assert Path(project.dbt_profiles_dir).parent == private_root
        assert file_state(profiles) == state
        dev = outputs(patched_profiles(project))["dev"]
        return {key: dev[key] for key in ("dataset", "schema") if key in dev}

    assert build(project, "ci_9") == expected
    assert file_state(profiles) == state
    assert sorted(os.listdir(profiles.parent)) == ["dbt_project.yml", "profiles.yml"]
    assert list(private_root.iterdir()) == []


class Refused(Exception):
    pass


@pytest.mark.parametrize(
    "table, inner_error, error_type",
    [
        ({"bigquery": {"dataset": {"add_if_missing": True}}}, None, KeyError),
        ({"bigquery": {"dataset": {"value": object(), "add_if_missing": True}}}, None, Exception),
        ({"bigquery": {"dataset": {"value": "x", "add_if_missing": True}}}, Refused("no"), Refused),
        (
            {"bigquery": {"dataset": {"value": "x", "add_if_missing": True}}},
            KeyboardInterrupt(),
            KeyboardInterrupt,
        ),
    ],
    ids=["entry-without-value", "value-yaml-cannot-write", "inner-raises", "interrupted"],
)
def test_patch_profile_temporarily_leaves_nothing_behind_on_errors(
    project_with, private_root, table, inner_error, error_type
):
    project = project_with(bigquery_profile(dataset="marts"), dialect="bigquery")
    profiles = profiles_of(project)
    state = file_state(profiles)
    calls = []

    def inner(project):
        calls.append(outputs(patched_profiles(project))["dev"]["dataset"])
        raise inner_error

    with pytest.raises(error_type) as info:
        DBTProject.patch_profile_temporarily(table)(inner)(project)
    if inner_error is not None:
        assert info.value is inner_error
        assert calls == ["x"]
    else:
        assert calls == []
    assert file_state(profiles) == state
    assert project.dbt_profiles_dir == str(profiles.parent)
    assert "_patched_profiles_dir" not in vars(project)
    assert list(private_root.iterdir()) == []

    # Later patches still work.
    @DBTProject.set_schema_temporarily("ci_schema")
    def later(project, ci_schema):
        return outputs(patched_profiles(project))["dev"]["dataset"]

    assert later(project, "ci_after") == "ci_after"
    assert file_state(profiles) == state


@pytest.fixture
def dead_pid():
    """The id of a process that has ended (and been reaped)."""
    return ended_process_id()


@pytest.fixture
def lock_holder(tmp_path):
    """lock_holder(folder): a live process that holds the flock of `folder` until the test ends."""
    started = []

    def hold(folder):
        process = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import fcntl, os, sys, time\n"
                "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "print('held', flush=True)\n"
                "time.sleep(600)\n",
                str(folder),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        started.append(process)
        assert process.stdout.readline() == "held\n"

    yield hold
    for process in started:
        process.kill()
        process.wait()


def test_the_next_patched_call_removes_only_folders_of_dead_runs(
    shop, private_root, tmp_path, dead_pid, lock_holder
):
    """A run killed with -9 cannot remove its folder (it holds the user's credentials): the next
    patched call does, and leaves everything that may belong to a live run or to someone else."""
    project, _ = shop
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "profiles.yml").write_text("keep")

    def folder(name, locked=False):
        path = private_root / name
        path.mkdir()
        (path / "profiles.yml").write_text("secret")
        if locked:
            lock_holder(path)
        return path

    dead = [
        folder(f"kestrovan-profile-{dead_pid}-a1B2c3"),
        folder(f"kestrovan-profile-{dead_pid}-Zz9Yy8"),
    ]
    kept = [
        # Its process lives (this test's own parent process).
        folder(f"kestrovan-profile-{os.getppid()}-a1B2c3"),
        # Its process id is gone, but a live process holds its lock (a run seen from another
        # process namespace).
        folder(f"kestrovan-profile-{dead_pid}-LOCKED", locked=True),
        # Not of this program's name form.
        folder(f"kestrovan-profile-{dead_pid}-abc"),
        folder(f"kestrovan-profile-{dead_pid}-a1B2c3-x"),
        folder(f"kestrovan-profile-x{dead_pid}-a1B2c3"),
        folder(f"other-profile-{dead_pid}-a1B2c3"),
    ]
    link = private_root / f"kestrovan-profile-{dead_pid}-LINKED"
    link.symlink_to(elsewhere, target_is_directory=True)
    plain_file = private_root / f"kestrovan-profile-{dead_pid}-FILE00"
    plain_file.write_text("not a folder")

    @DBTProject.set_schema_temporarily("ci_schema")
    def build(project, ci_schema):
        return sorted(p.name for p in private_root.iterdir())

    during = build(project, "ci_1")
    assert not any(path.exists() for path in dead)
    assert all((path / "profiles.yml").read_text() == "secret" for path in kept)
    assert link.is_symlink() and (elsewhere / "profiles.yml").read_text() == "keep"
    assert plain_file.read_text() == "not a folder"
    own = [name for name in during if name.startswith(f"kestrovan-profile-{os.getpid()}-")]
    assert len(own) == 1
    assert sorted(p.name for p in private_root.iterdir()) == sorted(
        [path.name for path in kept] + [link.name, plain_file.name]
    )
