"""The CI flows end to end, as `python -m kestrovan ci` and `python -m kestrovan refresh`.

`ci`: the base state's artifacts from the stand-in cloud service (or a local directory), the pull
request's changes built into its own schema of a real DuckDB file, three check runs and the summary
comment on the stand-in GitHub, and the schema dropped. `refresh`: dbt deps, parse and docs
generate on a copy of the example project, the archive uploaded to the stand-in cloud service.
Both with their failure paths, log lines and exit status."""

import io
import json
import os
import re
import shutil
import signal
import subprocess
import time
import zipfile
from pathlib import Path

import duckdb
import pytest

import kestrovan.cli.main
from tests.cli.flow_helpers import (
    FLOW_SETTINGS,
    GITHUB_TOKEN,
    ORG,
    TOKEN,
    in_order,
    message_lines,
    run_flow,
)
from tests.cloud_stand_in import zip_of_directory
from tests.dbt_runs import starts_dbt
from tests.helpers import EXAMPLES, VENV_BIN, cli_env, copy_project

LOGGER = "kestrovan.cli.lib.logger"
SCHEMA = "kestrovan_ci_acme_shop_dbt_17"
PROFILES = """\
shop:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {path}
      threads: 1
"""


@pytest.fixture(scope="module")
@starts_dbt
def base_state(tmp_path_factory):
    """The example project built on main: its warehouse file and its target directory."""
    root = tmp_path_factory.mktemp("base")
    warehouse = root / "warehouse" / "shop.duckdb"
    warehouse.parent.mkdir()
    main = root / "main"
    shutil.copytree(
        EXAMPLES / "shop", main, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*")
    )
    (main / "profiles.yml").write_text(PROFILES.format(path=warehouse))
    env = cli_env({"DBT_PROFILES_DIR": str(main)})
    done = subprocess.run(
        [str(VENV_BIN / "dbt"), "build", "--target-path", "target"],
        cwd=main,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    return {"main": main, "warehouse": warehouse, "target": main / "target"}


@pytest.fixture
def pull_request(base_state, tmp_path):
    """The pull request's working copy, with one changed model, on its own copy of the warehouse."""
    warehouse = tmp_path / "warehouse" / "shop.duckdb"
    warehouse.parent.mkdir()
    shutil.copy(base_state["warehouse"], warehouse)
    pr = tmp_path / "pr"
    shutil.copytree(base_state["main"], pr, ignore=shutil.ignore_patterns("target", "logs"))
    (pr / "profiles.yml").write_text(PROFILES.format(path=warehouse))
    model = pr / "models" / "staging" / "stg_orders.sql"
    model.write_text(model.read_text() + "\n-- changed by the pull request\n")
    (tmp_path / "work").mkdir()
    (tmp_path / "home").mkdir()
    return {
        "root": pr,
        "warehouse": warehouse,
        "work": tmp_path / "work",
        "home": tmp_path / "home",
    }


def event_file(folder):
    path = Path(folder) / "event.json"
    url = "https://api.github.com/repos/acme/shop-dbt/pulls/17"
    path.write_text(
        json.dumps({"action": "synchronize", "pull_request": {"_links": {"self": {"href": url}}}})
    )
    return path


def settings(pr, gh, **more):
    # As on a CI runner: the profiles directory is a setting, shared by the base and the pull
    # request projects.
    return {
        "DBT_VERSION": "1.8",
        "DIALECT": "duckdb",
        "DBT_ROOT_PATH": str(pr["root"]),
        "DBT_PROFILES_DIR": str(pr["root"]),
        "GITHUB_EVENT_PATH": str(event_file(pr["work"].parent)),
        "GITHUB_API_URL": gh.base_url,
        **more,
    }


@pytest.fixture
def run_ci(monkeypatch, caplog):
    """The `ci` body in this process (no waits in the placeholder checks); returns the log
    records as (level, message) pairs and the error raised, if any."""
    monkeypatch.setattr(time, "sleep", lambda seconds: None)
    caplog.set_level("INFO", logger=LOGGER)

    def run(pr, env):
        for name in FLOW_SETTINGS:
            monkeypatch.delenv(name, raising=False)
        for name, value in env.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        monkeypatch.setenv("HOME", str(pr["home"]))
        monkeypatch.chdir(pr["work"])
        caplog.clear()
        error = None
        try:
            kestrovan.cli.main.ci(org_id=ORG, github_token=GITHUB_TOKEN, token=TOKEN)
        except Exception as e:  # noqa: BLE001  the flow's error is part of what is checked
            error = e
        records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
        for _, message in records:
            assert TOKEN not in message and GITHUB_TOKEN not in message
        return records, error

    return run


def schemas(warehouse):
    with duckdb.connect(str(warehouse)) as con:
        return {
            row[0]
            for row in con.execute("select schema_name from information_schema.schemata").fetchall()
        }


def messages(records):
    return [message for _, message in records]


def check_runs(gh):
    return [(r["name"], r.get("status"), r.get("conclusion")) for r in gh.check_runs.values()]


def test_ci_builds_the_change_reports_on_github_and_drops_the_schema(
    cloud_service, base_state, pull_request, gh, run_ci
):
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    records, error = run_ci(pull_request, settings(pull_request, gh))
    assert error is None, records
    said = messages(records)
    assert said[:4] == [
        "setting up dbt...",
        "",
        "dbt-duckdb 1.8 is already installed",
        "Hydrating dev environment...",
    ]
    assert said[4:] == [
        "Running CI Checks...",
        "CI Checks Done",
        "Deleting ci schema in database...",
    ]

    workflow, download = cloud_service.requests
    assert workflow.json_pairs() == [("org_id", ORG), ("token", TOKEN), ("job_key", "CI_JOB")]
    assert download.query == [("token", TOKEN), ("org_id", ORG)]
    unpacked = pull_request["work"] / "artifacts" / "root" / "target"
    assert json.loads((unpacked / "manifest.json").read_text())["nodes"]

    assert check_runs(gh) == [
        ("Slim CI", "completed", "success"),
        ("Breaking Changes", "completed", "skipped"),
        ("Cost Optimization", "completed", "skipped"),
    ]
    (comment,) = gh.comments[17]
    assert comment["body"].startswith("# Kestrovan CI")
    assert "stg_orders" in comment["body"]
    # Only the changed model and what depends on it were built, into the pull request's schema.
    results = json.loads(
        (pull_request["root"] / "kestrovan-target" / "run_results.json").read_text()
    )
    built = {r["unique_id"] for r in results["results"]}
    assert "model.shop.stg_orders" in built and "model.shop.stg_customers" not in built
    assert SCHEMA not in schemas(pull_request["warehouse"])


def test_the_schema_stays_when_deletion_is_off(cloud_service, base_state, pull_request, gh, run_ci):
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    records, error = run_ci(
        pull_request, settings(pull_request, gh, KESTROVAN_DELETE_CI_SCHEMA="no")
    )
    assert error is None
    assert messages(records)[-1] == "CI Checks Done"
    assert SCHEMA in schemas(pull_request["warehouse"])
    with duckdb.connect(str(pull_request["warehouse"])) as con:
        tables = {
            r[0]
            for r in con.execute(
                "select table_name from information_schema.tables where table_schema = ?", [SCHEMA]
            ).fetchall()
        }
    assert "stg_orders" in tables


def test_local_base_artifacts_are_built_instead_of_downloaded(
    base_state, pull_request, gh, run_ci, tmp_path
):
    # A checkout of main with its target directory, as a job would have it.
    checkout = tmp_path / "main"
    shutil.copytree(base_state["main"], checkout)
    local = checkout / "target"
    # Dropped from the warehouse: the base build puts it back.
    with duckdb.connect(str(pull_request["warehouse"])) as con:
        con.execute("drop table main.customers")
    # No cloud service at all: no workflow run, no download.
    records, error = run_ci(
        pull_request,
        settings(
            pull_request,
            gh,
            ARTIFACTS_PATH=str(local),
            KESTROVAN_CLOUD_API_URL=None,
            KESTROVAN_DELETE_CI_SCHEMA="TRUE",
        ),
    )
    assert error is None, records
    said = messages(records)
    assert said[0] == "KESTROVAN_CLOUD_API_URL is not set: no workflow run requested"
    assert said[-3:] == [
        "Running CI Checks...",
        "CI Checks Done",
        "Deleting ci schema in database...",
    ]
    with duckdb.connect(str(pull_request["warehouse"])) as con:
        assert con.execute("select count(*) from main.customers").fetchone()[0] > 0
    assert not (pull_request["work"] / "artifacts").exists()
    assert SCHEMA not in schemas(pull_request["warehouse"])


def test_a_step_that_raises_stops_the_flow_and_still_drops_the_schema(
    cloud_service, base_state, pull_request, gh, run_ci
):
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    gh.fail("PATCH", r"/check-runs/\d+$", status=403, body={"message": "forbidden"}, times=None)
    records, error = run_ci(pull_request, settings(pull_request, gh))
    assert error is not None
    said = messages(records)
    assert "CI Checks Done" not in said
    # The failure names its request.
    assert said[-3] == (
        'CI Checks Failed PATCH /repos/acme/shop-dbt/check-runs/1001: 403 {"message": "forbidden"}'
    )
    assert said[-2] == "Deleting ci schema in database..."
    assert said[-1] == "CI Failed: " + said[-3][len("CI Checks Failed ") :]
    assert records[-1][0] == "ERROR"


@pytest.mark.parametrize(
    "env, expected",
    [
        # Unset or empty, a missing setting is named in words.
        (
            {"DBT_VERSION": None},
            [
                ("ERROR", "DBT_VERSION environment variable not set"),
                ("ERROR", "CI Failed: DBT_VERSION environment variable not set"),
            ],
        ),
        (
            {"DIALECT": None},
            [
                ("ERROR", "DIALECT environment variable not set"),
                ("ERROR", "CI Failed: DIALECT environment variable not set"),
            ],
        ),
        (
            {"DBT_VERSION": "", "DIALECT": ""},
            [
                ("ERROR", "DBT_VERSION environment variable not set"),
                ("ERROR", "CI Failed: DBT_VERSION environment variable not set"),
            ],
        ),
        (
            {"DIALECT": ""},
            [
                ("ERROR", "DIALECT environment variable not set"),
                ("ERROR", "CI Failed: DIALECT environment variable not set"),
            ],
        ),
        (
            {"KESTROVAN_VARS": "[1]"},
            [
                (
                    "ERROR",
                    "CI Failed: KESTROVAN_VARS must hold a JSON object whose values are all text",
                )
            ],
        ),
    ],
)
def test_failures_before_the_checks(cloud_service, pull_request, gh, run_ci, env, expected):
    cloud_service.workflow_status = 500
    records, error = run_ci(pull_request, {**settings(pull_request, gh), **env})
    assert error is not None
    assert records[0] == ("ERROR", "Failed to create CI workflow run")
    assert records[1:] == expected
    assert gh.requests == [] and cloud_service.of("GET", "/ci/job/artifacts/latest") == []


def test_without_github_api_url_the_bot_cannot_be_built(
    cloud_service, base_state, pull_request, gh, run_ci
):
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    records, error = run_ci(pull_request, settings(pull_request, gh, GITHUB_API_URL=None))
    assert messages(records)[-2:] == ["Running CI Checks...", "CI Failed: 'GITHUB_API_URL'"]
    assert gh.requests == []


def test_a_refused_download_fails_the_run(cloud_service, pull_request, gh, run_ci):
    cloud_service.refusal = (404, b"no artifacts stored for this organisation")
    records, error = run_ci(pull_request, settings(pull_request, gh))
    assert str(error) == (
        "Error downloading artifacts: HTTP 404: no artifacts stored for this organisation"
    )
    assert records == [
        (
            "ERROR",
            "CI Failed: Error downloading artifacts: HTTP 404: no artifacts "
            "stored for this organisation",
        )
    ]
    assert not (pull_request["work"] / "artifacts").exists()


@pytest.mark.parametrize("service", ["refusing connections", "not answering"])
def test_a_workflow_run_that_fails_on_the_way_is_logged_and_the_run_goes_on(
    service, cloud_service, asked_timeouts, base_state, pull_request, gh, run_ci, tmp_path
):
    """The workflow run is bookkeeping: a service that refuses the connection or does not answer
    in time gets one log line, and the checks run as ever."""
    from tests.cloud.test_api import closed_port

    env = settings(pull_request, gh)
    if service == "refusing connections":
        # Nothing to download from either: the base comes from a local checkout.
        checkout = tmp_path / "main"
        shutil.copytree(base_state["main"], checkout)
        env.update(
            KESTROVAN_CLOUD_API_URL=f"http://127.0.0.1:{closed_port()}",
            ARTIFACTS_PATH=str(checkout / "target"),
        )
    else:
        cloud_service.unanswered.add("/workflow/run")
        cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    records, error = run_ci(pull_request, env)
    assert error is None, records
    level, message = records[0]
    assert level == "ERROR"
    assert message.startswith("Failed to create CI workflow run: ")
    assert ("Read timed out" if service == "not answering" else "Connection refused") in message
    assert messages(records)[1:] == [
        "setting up dbt...",
        "",
        "dbt-duckdb 1.8 is already installed",
        "Hydrating dev environment...",
        "Running CI Checks...",
        "CI Checks Done",
        "Deleting ci schema in database...",
    ]
    assert check_runs(gh) == [
        ("Slim CI", "completed", "success"),
        ("Breaking Changes", "completed", "skipped"),
        ("Cost Optimization", "completed", "skipped"),
    ]


@pytest.mark.parametrize(
    "event, expected",
    [
        (None, "CI Failed: 'GITHUB_EVENT_PATH'"),
        ("{not json", "CI Failed: '{event}' is not valid JSON: Expecting property name"),
        (json.dumps({"action": "opened"}), "CI Failed: Unable to determine pull request url"),
        (
            json.dumps({"pull_request": {"_links": {"self": {"href": "https://x/pulls/1"}}}}),
            "CI Failed: not enough values to unpack (expected 8, got 5)",
        ),
    ],
)
def test_a_bad_event_file_is_refused_before_any_download_or_dbt_run(
    event, expected, cloud_service, pull_request, gh, run_ci, tmp_path
):
    cloud_service.archives["latest"] = b"never asked for"
    env = settings(pull_request, gh)
    if event is None:
        env["GITHUB_EVENT_PATH"] = None
    else:
        Path(env["GITHUB_EVENT_PATH"]).write_text(event)
    records, error = run_ci(pull_request, env)
    assert error is not None
    assert len(records) == 1 and records[0][0] == "ERROR", records
    assert records[0][1].startswith(expected.format(event=env["GITHUB_EVENT_PATH"])), records
    assert [r.path for r in cloud_service.requests] == ["/workflow/run"]
    assert gh.requests == []
    assert not (pull_request["root"] / "kestrovan-target").exists()


def test_kestrovan_vars_supply_the_settings(cloud_service, pull_request, gh, run_ci):
    # The settings come from the object alone; the dialect then fails at conversion.
    env = {
        **settings(pull_request, gh),
        "DBT_VERSION": None,
        "DIALECT": None,
        "KESTROVAN_VARS": json.dumps(
            {"DIALECT": "oracle", "DBT_VERSION": "1.7", "ARTIFACTS_PATH": ""}
        ),
    }
    records, error = run_ci(pull_request, env)
    assert messages(records) == [
        "setting up dbt...",
        "CI Failed: 'oracle' is not a valid DBTDialect",
    ]


class Undecided:
    """An answer whose truth cannot be told."""

    def __bool__(self):
        raise RuntimeError("no verdict")


def test_an_answer_whose_truth_fails_stops_the_flow_with_that_error(
    cloud_service, pull_request, gh, run_ci, monkeypatch
):
    import kestrovan.cloud.workflows

    monkeypatch.setattr(
        kestrovan.cloud.workflows, "create_ci_workflow_run", lambda **kwargs: Undecided()
    )
    records, error = run_ci(pull_request, settings(pull_request, gh))
    assert type(error) is RuntimeError and str(error) == "no verdict"
    # Neither taken for an acceptance nor for a refusal: nothing further runs.
    assert records == []
    assert gh.requests == [] and cloud_service.requests == []


def test_the_process_exits_1_with_the_trace_after_the_failure_line(cloud_service, pull_request):
    done, lines, err = run_flow(
        "ci", pull_request["work"], {"DIALECT": "duckdb"}, pull_request["home"]
    )
    assert done.returncode == 1
    assert message_lines(lines) == [
        "DBT_VERSION environment variable not set",
        "CI Failed: DBT_VERSION environment variable not set",
    ]
    assert lines[-1] == "Exception: DBT_VERSION environment variable not set"
    assert err.rstrip().endswith("Exception: DBT_VERSION environment variable not set")


@pytest.mark.dbt
def test_postgres_the_schema_is_really_dropped(
    postgres, cloud_service, gh, run_ci, tmp_path, monkeypatch
):
    from tests.cli.ci.slim_ci_projects import PG_PROFILE, build_base
    from tests.cli.ci.slim_ci_projects import pull_request as pull_request_copy
    from tests.cli.preview.warehouse_projects import pg_env_of, pg_query
    from tests.postgres_server import pg_database

    with pg_database(postgres) as facts:
        built = build_base(tmp_path, "pg_tiny", PG_PROFILE, pg_env_of(facts))
        # A model under a custom schema builds into "<CI schema>_marketing", dropped too.
        root = pull_request_copy(
            built.base,
            tmp_path,
            {
                "models/big_numbers.sql": "select n from {{ ref('numbers') }} where n > 2\n",
                "models/leads.sql": "{{ config(schema='marketing') }}\n"
                "select n from {{ ref('numbers') }}\n",
            },
        )
        (tmp_path / "work").mkdir()
        (tmp_path / "home").mkdir()
        pr = {"root": root, "work": tmp_path / "work", "home": tmp_path / "home"}
        cloud_service.archives["latest"] = zip_of_directory(built.base / "target")
        # Another pull request's schemas, whose names this one's begins.
        pg_query(facts, f"create schema {SCHEMA}0; create schema {SCHEMA}_marketing_x")
        env = {**settings(pr, gh), **built.env, "DIALECT": "postgres"}
        records, error = run_ci(pr, env)
        assert error is None, records
        assert messages(records)[-3:] == [
            "Running CI Checks...",
            "CI Checks Done",
            "Deleting ci schema in database...",
        ]
        assert check_runs(gh)[0] == ("Slim CI", "completed", "success")
        results = json.loads((root / "kestrovan-target" / "run_results.json").read_text())
        assert sorted((r["unique_id"], r["status"]) for r in results["results"]) == [
            ("model.pg_tiny.big_numbers", "success"),
            ("model.pg_tiny.leads", "success"),
        ]
        schemata = {
            row[0] for row in pg_query(facts, "select schema_name from information_schema.schemata")
        }
        assert "analytics" in schemata
        assert SCHEMA not in schemata and SCHEMA + "_marketing" not in schemata
        assert {SCHEMA + "0", SCHEMA + "_marketing_x"} <= schemata


@pytest.mark.dbt
def test_postgres_long_repository_names_keep_pull_requests_apart(
    postgres, cloud_service, run_ci, tmp_path, monkeypatch
):
    """The schema names of pull requests 17 and 18 share their first 63 bytes: 18's build and its
    clean-up leave 17's schema and its rows alone."""
    import hashlib

    from tests.cli.ci.github_stub import GithubStub, install_fast_github
    from tests.cli.ci.slim_ci_projects import PG_PROFILE, build_base
    from tests.cli.ci.slim_ci_projects import pull_request as pull_request_copy
    from tests.cli.preview.warehouse_projects import pg_env_of, pg_query
    from tests.postgres_server import pg_database

    owner, repo = "acme-corporation-data-platform", "analytics-dbt-warehouse-models"
    install_fast_github(monkeypatch)
    with pg_database(postgres) as facts, GithubStub(owner=owner, repo=repo) as gh:
        built = build_base(tmp_path, "pg_tiny", PG_PROFILE, pg_env_of(facts))
        cloud_service.archives["latest"] = zip_of_directory(built.base / "target")

        def run(number, bound, deletion):
            gh.add_pull(number)
            folder = tmp_path / f"pr_{number}"
            folder.mkdir()
            # %-formatting: the Jinja braces stay as written.
            model = "select n from {{ ref('numbers') }} where n > %d\n" % bound  # noqa: UP031
            root = pull_request_copy(built.base, folder, {"models/big_numbers.sql": model})
            (folder / "work").mkdir()
            (folder / "home").mkdir()
            pr = {"root": root, "work": folder / "work", "home": folder / "home"}
            env = {
                **settings(pr, gh),
                **built.env,
                "DIALECT": "postgres",
                "KESTROVAN_DELETE_CI_SCHEMA": deletion,
            }
            url = f"https://api.github.com/repos/{owner}/{repo}/pulls/{number}"
            Path(env["GITHUB_EVENT_PATH"]).write_text(
                json.dumps(
                    {"action": "synchronize", "pull_request": {"_links": {"self": {"href": url}}}}
                )
            )
            records, error = run_ci(pr, env)
            assert error is None, records
            assert check_runs(gh)[-3] == ("Slim CI", "completed", "success")

        run(17, 2, "false")
        run(18, 0, "true")
        full = [
            f"kestrovan_ci_acme_corporation_data_platform_analytics_dbt_warehouse_models_{n}"
            for n in (17, 18)
        ]
        assert full[0][:63] == full[1][:63]
        kept, dropped = (
            name[:50] + "_" + hashlib.sha256(name.encode()).hexdigest()[:12] for name in full
        )
        schemata = {
            row[0] for row in pg_query(facts, "select schema_name from information_schema.schemata")
        }
        assert kept in schemata and dropped not in schemata
        assert pg_query(facts, f'select n from "{kept}".big_numbers') == [(3,)]


def test_a_failing_build_concludes_the_check_failed_and_the_run_succeeds(
    cloud_service, base_state, pull_request, gh, run_ci
):
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    model = pull_request["root"] / "models" / "staging" / "stg_orders.sql"
    model.write_text("select no_such_column from {{ ref('raw_orders') }}\n")
    records, error = run_ci(pull_request, settings(pull_request, gh))
    assert error is None, records
    assert messages(records)[-2:] == ["CI Checks Done", "Deleting ci schema in database..."]
    assert check_runs(gh)[0] == ("Slim CI", "completed", "failure")
    assert SCHEMA not in schemas(pull_request["warehouse"])


SITE_WITHOUT_WAITS = """\
import time
time.sleep = lambda seconds: None
"""


# A new model of the pull request that writes down what dbt's env_var() sees of the tokens.
TOKENS_SEEN = """\
select '{{ env_var("KESTROVAN_TOKEN", "absent") }}' as cloud,
       '{{ env_var("KESTROVAN_GITHUB_TOKEN", "absent") }}' as github
"""


def test_the_process_ends_with_status_0_and_the_lines_in_order(
    cloud_service, base_state, pull_request, gh, tmp_path
):
    """`ci` with its tokens in the environment alone: both reach their services, and neither
    reaches dbt."""
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    (pull_request["root"] / "models" / "tokens_seen.sql").write_text(TOKENS_SEEN)
    # The placeholder checks' waits and the GitHub client's pauses, skipped in the child.
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITE_WITHOUT_WAITS)
    done, lines, err = run_flow(
        "ci",
        pull_request["work"],
        {**settings(pull_request, gh), "PYTHONPATH": str(site)},
        pull_request["home"],
        tokens="environment",
    )
    assert done.returncode == 0, err[-3000:]
    assert lines == [
        "setting up dbt...",
        "",
        "dbt-duckdb 1.8 is already installed",
        "Hydrating dev environment...",
        "Running CI Checks...",
        "CI Checks Done",
        "Deleting ci schema in database...",
    ]
    assert [c[2] for c in check_runs(gh)] == ["success", "skipped", "skipped"]
    workflow, download = cloud_service.requests
    assert workflow.json_pairs()[1] == ("token", TOKEN)
    assert download.query == [("token", TOKEN), ("org_id", ORG)]
    assert {r.authorization for r in gh.requests} in (
        {f"token {GITHUB_TOKEN}"},
        {f"Bearer {GITHUB_TOKEN}"},
    )
    compiled = next((pull_request["root"] / "kestrovan-target").rglob("tokens_seen.sql"))
    assert compiled.read_text().count("'absent'") == 2


# The seconds the bot asks its clients to wait (reads, writes, completions on the way out), and
# those the tests give them.
TIMEOUTS = {15: 1, 60: 2, 5: 1}


def stored_then(gh, route, fault):
    """GitHub carries out the writes of `route` and then answers them with `fault`: every time for
    the Slim CI completion, once for the others (every check-run create)."""
    from kestrovan.cli.ci.github_bot import HEADER

    if route == "comment PATCH":
        # The comment of an earlier run, which this one edits.
        gh.add_comment(17, HEADER + "earlier", user="github-actions[bot]", user_type="Bot")
    method, path, skip, times = {
        "check-run POSTs": ("POST", r"/check-runs$", 0, 3),
        "first PATCH": ("PATCH", r"/check-runs/\d+$", 0, 1),
        # The first check run made is Slim CI's: started, its report, then its success.
        "Slim CI completion": ("PATCH", r"/check-runs/1001$", 2, None),
        "comment POST": ("POST", r"/issues/17/comments$", 0, 1),
        "comment PATCH": ("PATCH", r"/issues/comments/\d+$", 0, 1),
    }[route]
    gh.fail(method, path, fault, {"message": "Oops"}, times=times, skip=skip, carry_out=True)


@pytest.mark.parametrize(
    "fault, conclusions, error",
    [
        pytest.param(
            lambda gh: gh.fail(
                "PATCH", r"/check-runs/1001$", 422, {"message": "Oops"}, times=1, skip=1
            ),
            ["failure", "cancelled", "cancelled"],
            'PATCH /repos/acme/shop-dbt/check-runs/1001: 422 {"message": "Oops"}',
            id="Slim CI's report refused",
        ),
        # A read whose answer is cut short, or is no JSON, is read again.
        *[
            pytest.param(
                lambda gh, path=path, fault=fault: gh.fail("GET", path, fault, times=1),
                ["success", "skipped", "skipped"],
                None,
                id=f"{what} answered 200, {fault}",
            )
            for what, path, fault in [
                ("pull-request read", r"/pulls/17$", "broken JSON"),
                ("issue read", r"/issues/17$", "cut"),
                ("comment listing", r"/issues/17/comments$", "broken JSON"),
                ("pull-request read", r"/pulls/17$", "HTML"),
                ("identity read", r"^/user$", "HTML"),
                ("comment listing", r"/issues/17/comments$", "HTML"),
            ]
        ],
        # A comment create lost before GitHub stored it is made once more.
        *[
            pytest.param(
                lambda gh, fault=fault: gh.fail("POST", r"/issues/17/comments$", fault, times=1),
                ["success", "skipped", "skipped"],
                None,
                id=f"comment POST {fault} before it was stored",
            )
            for fault in (502, "reset")
        ],
        # A check-run create lost before GitHub stored it is made once more.
        *[
            pytest.param(
                lambda gh, skip=skip: gh.fail("POST", r"/check-runs$", "reset", times=1, skip=skip),
                ["success", "skipped", "skipped"],
                None,
                id=f"{which} check-run POST reset before it was stored",
            )
            for which, skip in [("first", 0), ("later", 2)]
        ],
        pytest.param(
            lambda gh: gh.fail("PATCH", r"/check-runs/\d+$", 500, {"message": "Oops"}, times=1),
            ["success", "skipped", "skipped"],
            None,
            id="first PATCH answered 500, sent again",
        ),
        pytest.param(
            lambda gh: gh.fail("PATCH", r"/check-runs/\d+$", "reset", times=1),
            ["success", "skipped", "skipped"],
            None,
            id="first PATCH reset, sent again",
        ),
        pytest.param(
            lambda gh: gh.slow("POST", r"/check-runs$", 3),
            ["success", "skipped", "skipped"],
            None,
            id="check-run POSTs answered late",
        ),
        pytest.param(
            lambda gh: gh.slow("POST", r"/issues/17/comments$", 3),
            ["success", "skipped", "skipped"],
            None,
            id="comment POST answered late",
        ),
        pytest.param(
            lambda gh: gh.fail(
                "POST", r"/check-runs$", 502, {"message": "Bad Gateway"}, times=2, carry_out=True
            ),
            ["success", "skipped", "skipped"],
            None,
            id="check-run POSTs stored, then 502",
        ),
        pytest.param(
            lambda gh: gh.fail(
                "POST", r"/issues/17/comments$", 502, {"message": "Bad Gateway"}, carry_out=True
            ),
            ["success", "skipped", "skipped"],
            None,
            id="comment POST stored, then 502",
        ),
        # Each create and edit route stored by GitHub, then answered with a server error or a
        # dropped connection: the run ends as if GitHub had answered.
        *[
            pytest.param(
                lambda gh, route=route, fault=fault: stored_then(gh, route, fault),
                ["success", "skipped", "skipped"],
                None,
                id=f"{route} stored, then {fault}",
            )
            for route, fault in [
                ("check-run POSTs", 503),
                ("check-run POSTs", "reset"),
                ("check-run POSTs", "HTML"),
                ("first PATCH", "HTML"),
                ("first PATCH", 504),
                ("first PATCH", "disconnect"),
                ("Slim CI completion", 502),
                ("Slim CI completion", "garbled"),
                ("comment POST", "reset"),
                ("comment PATCH", 500),
                ("comment PATCH", "cut"),
            ]
        ],
        pytest.param(
            lambda gh: [
                gh.fail(
                    method,
                    path,
                    403,
                    {"message": "You have exceeded a secondary rate limit"},
                    times=1,
                    headers={"Retry-After": "3"},
                )
                for method, path in [("GET", r"/pulls/17$"), ("POST", r"/check-runs$")]
            ],
            ["success", "skipped", "skipped"],
            None,
            id="pull-request read and check-run create rate limited",
        ),
    ],
)
def test_no_check_run_is_left_open_and_the_schema_goes(
    fault, conclusions, error, cloud_service, base_state, pull_request, gh, run_ci, monkeypatch
):
    from tests.cli.ci.github_stub import install_fast_github

    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    fault(gh)
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    records, raised = run_ci(pull_request, settings(pull_request, gh))
    said = messages(records)
    assert gh.open_check_runs() == []
    assert [c[2] for c in check_runs(gh)] == conclusions
    for cid in gh.check_runs:  # each completed once
        assert (
            len(
                [
                    b
                    for _, p, b in gh.writes()
                    if p.endswith(f"/check-runs/{cid}") and "conclusion" in b
                ]
            )
            == 1
        )
    assert len(gh.comments[17]) <= 1
    if error is None:
        assert raised is None, records
        assert said[-2:] == ["CI Checks Done", "Deleting ci schema in database..."]
        (comment,) = gh.comments[17]
        assert "Slim CI Results:" in comment["body"]
    else:
        assert error in str(raised)
        assert said[-2:] == ["Deleting ci schema in database...", "CI Failed: " + str(raised)]
        # Slim CI's failure names it too.
        assert str(raised) in list(gh.check_runs.values())[0]["output"]["text"]
        for run in list(gh.check_runs.values())[1:]:
            assert run["output"]["title"].endswith(" did not finish")
            assert str(raised) in run["output"]["summary"]
    assert SCHEMA not in schemas(pull_request["warehouse"])


def test_a_comment_that_cannot_be_written_leaves_a_green_build_green(
    cloud_service, base_state, pull_request, gh, run_ci, monkeypatch
):
    from tests.cli.ci.github_stub import install_fast_github

    install_fast_github(monkeypatch, timeout=TIMEOUTS)
    gh.fail("POST", r"/issues/17/comments$", 500, {"message": "Oops"})
    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    records, raised = run_ci(pull_request, settings(pull_request, gh))
    assert raised is None, records
    assert messages(records)[-2:] == ["CI Checks Done", "Deleting ci schema in database..."]
    assert [c[1:] for c in check_runs(gh)] == [
        ("completed", "success"),
        ("completed", "skipped"),
        ("completed", "skipped"),
    ]
    slim = list(gh.check_runs.values())[0]["output"]
    assert slim["title"] == "Slim CI" and "### Summary" in slim["summary"]
    assert slim["text"] == (
        "The comment on the pull request could not be written:\n\n```\n"
        'POST /repos/acme/shop-dbt/issues/17/comments: 500 {"message": "Oops"}\n```'
    )
    assert gh.comments[17] == []
    assert SCHEMA not in schemas(pull_request["warehouse"])


# Runs for hours: the build is caught running it.
ENDLESS_MODEL = """\
{{ config(materialized='table') }}
select sum(a.i * b.i) as total from range(3000000) a(i), range(3000000) b(i)
"""

# In the child: no pauses of the GitHub client, no wait of the breaking-changes check, and the
# cost check's wait of 30 s as it is, to be caught in it.
SITE_ONLY_THE_LONG_WAIT = """\
import time
_sleep = time.sleep
time.sleep = lambda seconds: _sleep(seconds) if seconds == 30 else None
"""


def endless_model_running(root):
    log = root / "logs" / "dbt.log"
    text = log.read_text(errors="replace") if log.exists() else ""
    return re.search(r"START sql table model \S+\.endless\b", text) is not None


def check_run_named(gh, name):
    (run,) = [r for r in gh.check_runs.values() if r["name"] == name]
    return run


@pytest.mark.parametrize(
    "signum, status, site, moment, expected",
    [
        pytest.param(
            signal.SIGTERM,
            143,
            SITE_WITHOUT_WAITS,
            "the Slim CI build",
            [
                ("Slim CI", "cancelled"),
                ("Breaking Changes", "cancelled"),
                ("Cost Optimization", "cancelled"),
            ],
            id="SIGTERM during the Slim CI build",
        ),
        pytest.param(
            signal.SIGINT,
            130,
            SITE_ONLY_THE_LONG_WAIT,
            "the cost check's wait",
            [
                ("Slim CI", "success"),
                ("Breaking Changes", "skipped"),
                ("Cost Optimization", "cancelled"),
            ],
            id="SIGINT during the cost check's wait",
        ),
    ],
)
def test_a_stop_completes_the_open_check_runs_and_drops_the_schema(
    signum, status, site, moment, expected, cloud_service, base_state, pull_request, gh, tmp_path
):
    from tests.cli.flow_helpers import flow_output, start_flow
    from tests.helpers import finish, wait_for

    cloud_service.archives["latest"] = zip_of_directory(base_state["target"])
    root = pull_request["root"]
    if moment == "the Slim CI build":
        (root / "models" / "endless.sql").write_text(ENDLESS_MODEL)
        caught = lambda: endless_model_running(root)  # noqa: E731
    else:
        caught = lambda: any(  # noqa: E731
            r["name"] == "Cost Optimization"
            and r.get("output", {}).get("summary") == "Analyzing for cost improvements"
            for r in list(gh.check_runs.values())
        )
    folder = tmp_path / "site"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(site)
    process = start_flow(
        "ci",
        pull_request["work"],
        {**settings(pull_request, gh), "PYTHONPATH": str(folder)},
        pull_request["home"],
    )
    wait_for(caught, process, moment)
    process.send_signal(signum)
    lines, err = flow_output(*finish(process, timeout=120))
    assert process.returncode == status, err[-3000:]
    assert gh.open_check_runs() == []
    assert [(name, conclusion) for name, _, conclusion in check_runs(gh)] == expected
    signal_name = "SIGTERM" if signum == signal.SIGTERM else "SIGINT"
    for name, conclusion in expected:
        if conclusion == "cancelled":
            assert signal_name in check_run_named(gh, name)["output"]["summary"]
    if moment == "the Slim CI build":
        # dbt ended the build by its own stop path (queries cancelled, worker threads joined)
        # before the drop began: a query left running holds a connection that the drop's dbt run
        # must close.
        log = (root / "logs" / "dbt.log").read_text(errors="replace")
        assert "Exited because of keyboard interrupt" in log
    assert message_lines(lines)[-1] == "Deleting ci schema in database...", "\n".join(lines)
    assert SCHEMA not in schemas(pull_request["warehouse"])


@pytest.mark.dbt
def test_postgres_the_drop_after_a_stop_is_left_to_finish(postgres, cloud_service, gh, tmp_path):
    """SIGTERM while the build runs a long query: the query is cancelled, and the schema drop that
    follows, held up by another session's lock for longer than the cancelling takes to strike,
    is left to finish: the schema goes."""
    import psycopg2

    from tests.cli.ci.slim_ci_projects import PG_PROFILE, build_base
    from tests.cli.ci.slim_ci_projects import pull_request as pull_request_copy
    from tests.cli.flow_helpers import flow_output, start_flow
    from tests.cli.preview.warehouse_projects import pg_env_of, pg_query
    from tests.helpers import finish, wait_for
    from tests.postgres_server import pg_database

    with pg_database(postgres) as facts:
        built = build_base(tmp_path, "pg_tiny", PG_PROFILE, pg_env_of(facts))
        root = pull_request_copy(
            built.base,
            tmp_path,
            {
                "models/endless.sql": "{{ config(materialized='table') }}\n"
                "select pg_sleep(600) as x\n"
            },
        )
        for folder in ("work", "home", "site"):
            (tmp_path / folder).mkdir()
        (tmp_path / "site" / "sitecustomize.py").write_text(SITE_WITHOUT_WAITS)
        pr = {"root": root, "work": tmp_path / "work", "home": tmp_path / "home"}
        cloud_service.archives["latest"] = zip_of_directory(built.base / "target")
        env = {
            **settings(pr, gh),
            **built.env,
            "DIALECT": "postgres",
            "PYTHONPATH": str(tmp_path / "site"),
        }
        process = start_flow("ci", pr["work"], env, pr["home"])
        wait_for(lambda: endless_model_running(root), process, "the endless model's build")
        pg_query(facts, f"create table if not exists {SCHEMA}.held (x int)")
        holder = psycopg2.connect(**facts)
        try:
            with holder.cursor() as cursor:
                cursor.execute(f"select * from {SCHEMA}.held")  # a lock until the rollback
            process.send_signal(signal.SIGTERM)
            waiting_drop = (
                "select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                "and query ilike '%drop schema if exists%'"
            )
            wait_for(
                lambda: pg_query(facts, waiting_drop)[0][0] > 0,
                process,
                "the drop's wait",
                timeout=120,
            )
            time.sleep(2)  # the canceller strikes four times a second
        finally:
            holder.rollback()
            holder.close()
        lines, err = flow_output(*finish(process, timeout=120))
        assert process.returncode == 143, err[-3000:]
        assert gh.open_check_runs() == []
        assert message_lines(lines)[-1] == "Deleting ci schema in database..."
        schemata = {
            row[0] for row in pg_query(facts, "select schema_name from information_schema.schemata")
        }
        assert "analytics" in schemata and SCHEMA not in schemata


def secrets_in(roots, archives, secrets):
    """(where, secret) for every file under the roots, and every member of a zip archive among
    them or given, whose bytes hold one of the secrets."""
    found = []

    def look(where, data):
        if data.startswith(b"PK\x03\x04"):
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                for member in archive.namelist():
                    look(f"{where}!{member}", archive.read(member))
        found.extend((where, secret) for secret in secrets if secret.encode() in data)

    for root in roots:
        for path in sorted(Path(root).rglob("*")):
            if path.is_file():
                look(str(path), path.read_bytes())
    for number, data in enumerate(archives):
        look(f"upload {number}", data)
    return found


@pytest.mark.parametrize("base", ["uploaded by refresh", "built from ARTIFACTS_PATH"])
def test_no_token_reaches_a_file_or_an_upload(
    base, cloud_service, base_state, pull_request, gh, tmp_path
):
    """`refresh` and `ci` as a runner starts them, tokens on the command line: dbt records its
    own command line, so neither token is in any file of the projects, the working folders, the
    logs, the home folder, nor in the archive sent to the cloud service."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(SITE_WITHOUT_WAITS)
    main = tmp_path / "main"
    shutil.copytree(base_state["main"], main)
    (main / "profiles.yml").write_text(PROFILES.format(path=pull_request["warehouse"]))
    env = {**settings(pull_request, gh), "PYTHONPATH": str(site)}
    if base == "uploaded by refresh":
        refresh_work = tmp_path / "refresh-work"
        refresh_work.mkdir()
        done, _, err = run_flow(
            "refresh",
            refresh_work,
            {
                "DBT_VERSION": "1.8",
                "DIALECT": "duckdb",
                "DBT_ROOT_PATH": str(main),
                "DBT_PROFILES_DIR": str(main),
                "GITHUB_REF": "refs/heads/main",
            },
            pull_request["home"],
        )
        assert done.returncode == 0, err[-3000:]
    else:
        env.update(ARTIFACTS_PATH=str(main / "target"), KESTROVAN_CLOUD_API_URL=None)
    done, _, err = run_flow("ci", pull_request["work"], env, pull_request["home"])
    assert done.returncode == 0, err[-3000:]
    assert [c[2] for c in check_runs(gh)] == ["success", "skipped", "skipped"]

    uploads = [
        content
        for request in cloud_service.of("POST", "/ci/job/artifacts")
        for headers, content in request.parts()
        if 'name="artifacts_zip_file"' in headers["Content-Disposition"]
    ]
    assert len(uploads) == (1 if base == "uploaded by refresh" else 0)
    assert secrets_in([tmp_path], uploads, [TOKEN, GITHUB_TOKEN]) == []
    assert (main / "logs" / "dbt.log").is_file() and (pull_request["root"] / "logs").is_dir()
    # What dbt wrote down is the dbt command line of its own run.
    for target in (
        pull_request["root"] / "kestrovan-target",
        *([tmp_path / "refresh-work" / "kestrovan-target"] if uploads else []),
    ):
        recorded = json.loads((target / "run_results.json").read_text())["args"]
        assert recorded["invocation_command"].startswith("dbt --"), recorded
    for request in cloud_service.requests:
        assert GITHUB_TOKEN.encode() not in request.body


@pytest.fixture
def work(tmp_path):
    """The working directory of the run and an empty home (no ~/.dbt)."""
    (tmp_path / "work").mkdir()
    (tmp_path / "home").mkdir()
    return tmp_path / "work"


@pytest.fixture
def shop(tmp_path):
    return copy_project(EXAMPLES / "shop", tmp_path)


def refresh(work, env, tokens="options"):
    return run_flow("refresh", work, env, work.parent / "home", tokens)


def refresh_settings(project, **more):
    return {"DBT_VERSION": "1.8", "DIALECT": "duckdb", "DBT_ROOT_PATH": str(project), **more}


@pytest.mark.dbt
def test_refresh_uploads_the_regenerated_artifacts(cloud_service, work, shop):
    # An earlier run's archive, which this run replaces.
    (work / "artifacts.zip").write_bytes(b"an earlier archive")
    # The tokens come from the environment alone, out of the process list.
    done, lines, err = refresh(
        work, refresh_settings(shop, GITHUB_REF="refs/heads/main"), tokens="environment"
    )
    assert done.returncode == 0, err
    assert in_order(
        lines,
        [
            "[dbt] setting up dbt...",
            "",
            "dbt-duckdb 1.8 is already installed",
            "Running dbt deps...",
            "✅ dbt deps successful",
            "✅ dbt parse successful",
            "[artifacts] zipping artifacts...",
            "[artifacts] saving artifacts...",
            "{",
            '  "id": "a1",',
            '  "status": "stored"',
            "}",
        ],
    ), lines
    assert lines[-4:] == ["{", '  "id": "a1",', '  "status": "stored"', "}"]

    workflow, upload = cloud_service.requests
    assert workflow.json_pairs() == [
        ("org_id", ORG),
        ("token", TOKEN),
        ("job_key", "REFRESH_ARTIFACTS"),
    ]
    parts = upload.parts()
    assert [p[1] for p in parts[:3]] == [ORG.encode(), b"refs/heads/main", TOKEN.encode()]
    # The target directory lies in the working directory, not in the project; the archive sent
    # stays there, whole, for a later step of the workflow.
    body = parts[3][1]
    assert sorted(os.listdir(work)) == ["artifacts.zip", "kestrovan-target"]
    assert (work / "artifacts.zip").read_bytes() == body
    with zipfile.ZipFile(work / "artifacts.zip") as kept:
        assert kept.testzip() is None
    target = work / "kestrovan-target"
    assert not (shop / "kestrovan-target").exists()
    with zipfile.ZipFile(io.BytesIO(body)) as archive:
        names = archive.namelist()
    on_disk = {
        p.relative_to(target).as_posix() + ("/" if p.is_dir() else "") for p in target.rglob("*")
    }
    # Everything but the program's own lock on the target directory.
    assert ".kestrovan.lock" in on_disk
    assert set(names) == on_disk - {".kestrovan.lock"}
    assert {"manifest.json", "catalog.json", "compiled/"} <= set(names)
    manifest = json.loads(zipfile.ZipFile(io.BytesIO(body)).read("manifest.json"))
    assert "model.shop.orders" in manifest["nodes"]


BROKEN_MODEL = "select {% if %} 1\n"


@pytest.mark.dbt
def test_a_failing_parse_stops_before_the_upload(cloud_service, work, shop):
    (shop / "models" / "broken.sql").write_text(BROKEN_MODEL)
    done, lines, err = refresh(work, refresh_settings(shop))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert in_order(
        kept, ["✅ dbt deps successful", "❌ dbt parse failed", "Refresh Failed: dbt parse failed"]
    ), lines
    assert "✅ dbt parse successful" not in kept
    assert kept[-1] == "Refresh Failed: dbt parse failed"
    assert err.rstrip().endswith("Exception: dbt parse failed")
    assert [r.path for r in cloud_service.requests] == ["/workflow/run"]


@pytest.mark.dbt
def test_failing_deps_stop_before_the_parse(cloud_service, work, shop):
    (shop / "packages.yml").write_text("packages:\n  - local: ../no_such_package\n")
    done, lines, err = refresh(work, refresh_settings(shop))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert in_order(
        kept, ["Running dbt deps...", "❌ dbt deps failed", "Refresh Failed: dbt deps failed"]
    ), lines
    assert not any("parse" in line for line in kept)
    assert [r.path for r in cloud_service.requests] == ["/workflow/run"]


@pytest.mark.dbt
def test_a_refused_upload_fails_the_refresh(cloud_service, work, shop):
    cloud_service.upload_answer = (403, f"token {TOKEN} is not valid".encode())
    cloud_service.workflow_status = 500
    done, lines, err = refresh(work, refresh_settings(shop, GITHUB_REF=""))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert kept[0] == "Failed to create refresh artifacts workflow run"
    assert kept[-1] == "Refresh Failed: Error uploading artifacts: HTTP 403: token *** is not valid"
    (upload,) = cloud_service.of("POST", "/ci/job/artifacts")
    assert upload.parts()[1][1] == b"unknown"
    assert sorted(os.listdir(work)) == ["artifacts.zip", "kestrovan-target"]
    assert (work / "artifacts.zip").read_bytes() == upload.parts()[3][1]


@pytest.mark.parametrize(
    "env, expected",
    [
        # Unset or empty, a missing setting is named in words.
        (
            {"DBT_VERSION": None},
            [
                "DBT_VERSION environment variable not set",
                "Refresh Failed: DBT_VERSION environment variable not set",
            ],
        ),
        (
            {"DIALECT": None},
            [
                "DIALECT environment variable not set",
                "Refresh Failed: DIALECT environment variable not set",
            ],
        ),
        (
            {"DBT_VERSION": "", "DIALECT": ""},
            [
                "DBT_VERSION environment variable not set",
                "Refresh Failed: DBT_VERSION environment variable not set",
            ],
        ),
        (
            {"DIALECT": ""},
            [
                "DIALECT environment variable not set",
                "Refresh Failed: DIALECT environment variable not set",
            ],
        ),
        ({"DBT_VERSION": "1.9"}, ["Refresh Failed: '1.9' is not a valid DBTVersion"]),
        ({"KESTROVAN_VARS": ""}, ["Refresh Failed: Expecting value: line 1 column 1 (char 0)"]),
        (
            {"KESTROVAN_VARS": '["DIALECT"]'},
            ["Refresh Failed: KESTROVAN_VARS must hold a JSON object whose values are all text"],
        ),
        (
            {"KESTROVAN_VARS": '{"DIALECT": "duckdb", "DBT_VERSION": 1.8}', "DBT_VERSION": None},
            ["Refresh Failed: KESTROVAN_VARS must hold a JSON object whose values are all text"],
        ),
        # The entries reach the environment first; the project is built before dbt is set up.
        (
            {
                "KESTROVAN_VARS": '{"DIALECT": "duckdb", "DBT_VERSION": "1.8"}',
                "DBT_VERSION": None,
                "DIALECT": None,
            },
            [
                "Refresh Failed: Could not find profiles.yml file in the project folder {project} "
                "nor in {home}/.dbt (DBT_PROFILES_DIR is not set)"
            ],
        ),
    ],
)
def test_failures_before_any_dbt_work(cloud_service, work, env, expected):
    project = work / "project"
    project.mkdir()
    (project / "dbt_project.yml").write_text("name: p\nprofile: p\n")
    done, lines, err = refresh(work, {**refresh_settings(project), **env})
    assert done.returncode == 1
    expected = [line.format(project=project, home=work.parent / "home") for line in expected]
    assert message_lines(lines) == expected, lines
    assert lines[-1] != expected[-1]  # the trace follows the failure line
    assert [r.path for r in cloud_service.requests] == ["/workflow/run"]


@pytest.mark.dbt
def test_without_the_service_setting_no_workflow_run_and_a_clear_upload_error(work, shop):
    done, lines, err = refresh(work, refresh_settings(shop, KESTROVAN_CLOUD_API_URL=None))
    assert done.returncode == 1
    kept = message_lines(lines)
    assert kept[0] == "KESTROVAN_CLOUD_API_URL is not set: no workflow run requested"
    assert "✅ dbt parse successful" in kept
    assert kept[-1] == (
        "Refresh Failed: KESTROVAN_CLOUD_API_URL is not set: the cloud service's "
        "base URL is needed to upload artifacts"
    )
    assert not (work / "artifacts.zip").exists()


@pytest.fixture
def refresh_here(work, monkeypatch, caplog):
    """The `refresh` body in this process, in the working directory; returns the log records as
    (level, message) pairs and the error raised."""
    import kestrovan.cli.main

    def run(env):
        for name in FLOW_SETTINGS:
            monkeypatch.delenv(name, raising=False)
        monkeypatch.chdir(work)
        monkeypatch.setenv("HOME", str(work.parent / "home"))
        for name, value in env.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        caplog.set_level("INFO", logger="kestrovan.cli.lib.logger")
        with pytest.raises(Exception) as caught:
            kestrovan.cli.main.refresh(org_id=ORG, github_token="unused", token=TOKEN)
        records = [
            (r.levelname, r.getMessage())
            for r in caplog.records
            if r.name == "kestrovan.cli.lib.logger"
        ]
        for _, message in records:
            assert TOKEN not in message
        return records, caught.value

    return run


@pytest.mark.parametrize("service", ["refusing connections", "not answering"])
def test_a_workflow_run_that_fails_on_the_way_is_logged_and_the_flow_goes_on(
    service, cloud_service, asked_timeouts, refresh_here, work
):
    from tests.cloud.test_api import closed_port

    url = cloud_service.url
    if service == "refusing connections":
        url = f"http://127.0.0.1:{closed_port()}"
    cloud_service.unanswered.add("/workflow/run")
    records, error = refresh_here(
        {"DBT_VERSION": None, "DIALECT": "duckdb", "KESTROVAN_CLOUD_API_URL": url}
    )
    level, message = records[0]
    assert level == "ERROR"
    assert message.startswith("Failed to create refresh artifacts workflow run: ")
    assert ("Read timed out" if service == "not answering" else "Connection refused") in message
    # The flow went on to its settings.
    assert records[1:] == [
        ("ERROR", "DBT_VERSION environment variable not set"),
        ("ERROR", "Refresh Failed: DBT_VERSION environment variable not set"),
    ]
    assert str(error) == "DBT_VERSION environment variable not set"


@pytest.mark.dbt
def test_a_stop_during_the_upload_leaves_the_whole_archive(cloud_service, work, shop):
    """SIGTERM while the service holds the upload unanswered: the archive was whole before it was
    sent, and it stays; nothing else of its making is left."""
    from tests.cli.flow_helpers import flow_output, start_flow
    from tests.helpers import finish, wait_for

    (work / "artifacts.zip").write_bytes(b"an earlier archive")
    cloud_service.unanswered.add("/ci/job/artifacts")
    process = start_flow("refresh", work, refresh_settings(shop), work.parent / "home")
    wait_for(lambda: cloud_service.of("POST", "/ci/job/artifacts"), process, "the upload")
    process.send_signal(signal.SIGTERM)
    lines, err = flow_output(*finish(process, timeout=120))
    assert process.returncode == 143, err[-3000:]
    assert sorted(os.listdir(work)) == ["artifacts.zip", "kestrovan-target"]
    (upload,) = cloud_service.of("POST", "/ci/job/artifacts")
    assert (work / "artifacts.zip").read_bytes() == upload.parts()[3][1]


# Loaded at the start of the program: once the first entry of the upload archive is written, the
# build marks $BUILDING_MARK and waits there for a stop; with $SWALLOW_STOPS set it swallows every
# stop, so that only the forced end finishes the program.
PAUSED_BUILD = """
import os, time, zipfile

_write = zipfile.ZipFile.write

def write(self, filename, arcname=None, *args, **kwargs):
    _write(self, filename, arcname, *args, **kwargs)
    name = os.path.basename(str(self.filename))
    if name.startswith(".artifacts.zip.kestrovan-") and not getattr(self, "paused", False):
        self.paused = True
        open(os.environ["BUILDING_MARK"], "w").close()
        while True:
            try:
                time.sleep(600)
            except BaseException:
                if not os.environ.get("SWALLOW_STOPS"):
                    raise

zipfile.ZipFile.write = write
"""


@pytest.mark.dbt
@pytest.mark.parametrize(
    "signum, status, earlier, swallowed",
    [
        pytest.param(signal.SIGTERM, 143, b"an earlier archive", False, id="SIGTERM"),
        pytest.param(signal.SIGINT, 130, None, False, id="SIGINT"),
        # The program is held in the build: the forced end removes the file.
        pytest.param(signal.SIGTERM, 143, b"an earlier archive", True, id="forced-end"),
    ],
)
def test_a_stop_during_the_archives_build_leaves_no_part_of_it(
    cloud_service, work, shop, tmp_path, signum, status, earlier, swallowed
):
    """The archive is built in a file of its own beside "artifacts.zip": a stop leaves the earlier
    archive whole (or none, as before) and removes that file; nothing is uploaded."""
    from tests.cli.flow_helpers import flow_output, start_flow
    from tests.helpers import finish, wait_for

    if earlier is not None:
        (work / "artifacts.zip").write_bytes(earlier)
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(PAUSED_BUILD)
    mark = tmp_path / "building"
    env = {"PYTHONPATH": str(site), "BUILDING_MARK": str(mark)}
    if swallowed:
        env["SWALLOW_STOPS"] = "1"
    process = start_flow("refresh", work, refresh_settings(shop, **env), work.parent / "home")
    wait_for(mark.exists, process, "the archive's build")
    (building,) = [name for name in os.listdir(work) if name.startswith(".artifacts.zip.")]
    assert building.startswith(f".artifacts.zip.kestrovan-{process.pid}-")
    process.send_signal(signum)
    lines, err = flow_output(*finish(process, timeout=120))
    assert process.returncode == status, err[-3000:]
    assert "[artifacts] zipping artifacts..." in lines, lines
    assert "[artifacts] saving artifacts..." not in lines
    left = ["artifacts.zip", "kestrovan-target"] if earlier else ["kestrovan-target"]
    assert sorted(os.listdir(work)) == left
    if earlier is not None:
        assert (work / "artifacts.zip").read_bytes() == earlier
    assert cloud_service.of("POST", "/ci/job/artifacts") == []


@pytest.mark.dbt
def test_a_parse_judged_failed_by_dbt_fails_even_with_error_text(
    cloud_service, work, shop, monkeypatch, caplog
):
    """A failed parse that wrote to its error stream is still a failed parse: nothing is
    uploaded (the error text alone never turns a failure into success)."""
    import kestrovan.cli.main
    import kestrovan.cli.project

    class ParseWritesAndFails(kestrovan.cli.project.DBTProject):
        def dbt_parse(self):
            return ("parse output", "Encountered an error: bad model", False)

    monkeypatch.setattr(kestrovan.cli.project, "DBTProject", ParseWritesAndFails)
    monkeypatch.chdir(work)
    monkeypatch.setenv("HOME", str(work.parent / "home"))
    for name, value in refresh_settings(shop).items():
        monkeypatch.setenv(name, value)
    caplog.set_level("INFO", logger="kestrovan.cli.lib.logger")
    with pytest.raises(Exception, match="^dbt parse failed$"):
        kestrovan.cli.main.refresh(org_id=ORG, github_token="unused", token=TOKEN)
    records = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert records[-4:] == [
        ("ERROR", "❌ dbt parse failed"),
        ("INFO", "parse output"),
        ("ERROR", "Encountered an error: bad model"),
        ("ERROR", "Refresh Failed: dbt parse failed"),
    ]
    assert caplog.records[-1].exc_info is not None
    assert cloud_service.of("POST", "/ci/job/artifacts") == []


# Stories of re-runs on one pull request: 14 stories of 3 runs, 42 whole runs, in two halves, drawn
# from the run's seed (KESTROVAN_SOAK_SEED, shown in the run's header).
SOAK_STORIES = 7
SOAK_RUNS = 3


@pytest.mark.parametrize("half", [0, 1], ids=["stories 1-7", "stories 8-14"])
def test_a_soak_of_ci_runs_against_a_faulty_github(half, monkeypatch, capfd, caplog, tmp_path):
    """Whole `ci` runs, green and red, against a GitHub that fails at random in every way it can
    (tests/cli/main/ci_soak.py). The stories are drawn anew on every run; a failure names the seed
    of its story, which KESTROVAN_SOAK_SEED runs again."""
    import time as clock

    from tests.cli.main.ci_soak import Soak, Story, failed_stories, seeds

    soak = Soak(monkeypatch, capfd, caplog, tmp_path)
    for seed in seeds(half * SOAK_STORIES, SOAK_STORIES):
        soak.story(Story.of(seed, SOAK_RUNS, clock.time()))
    assert soak.runs == SOAK_STORIES * SOAK_RUNS
    assert not soak.failures, failed_stories(soak.failures)


@pytest.mark.parametrize("read", ["reset", 502, "no answer"])
def test_a_red_build_whose_check_run_was_made_twice_is_never_shown_passing(
    read, monkeypatch, capfd, caplog, tmp_path
):
    """With an App's token, the Slim CI check run's create is answered 502 and GitHub stores it a
    few seconds later, after the bot made it again; one read of a check run on the way out fails
    or takes longer than the way out waits. The newer of the two, which GitHub shows, concludes as
    the red build did, never as neutral."""
    from tests.cli.main.ci_soak import REPO, Fault, Soak, Story

    check_run = rf"^{REPO}/check-runs/\d+$"
    create = Fault(
        "POST check-runs: 502, stored at the first edit of a check run",
        False,
        lambda gh: gh.fail(
            "POST", rf"^{REPO}/check-runs$", 502, times=1, stored_late=("PATCH", check_run)
        ),
    )
    if read == "no answer":
        fails = Fault(
            "GET a check run: answered in 2 s",
            False,
            lambda gh: gh.slow("GET", check_run, 2, times=1),
        )
    else:
        fails = Fault(
            f"GET a check run: {read}", False, lambda gh: gh.fail("GET", check_run, read, times=1)
        )
    soak = Soak(monkeypatch, capfd, caplog, tmp_path)
    soak.story(Story(0, "App", [("red", [create, fails])]))
    assert not soak.failures, "\n".join(soak.failures)
