"""The dbt pass-through beside plain dbt: the example shop built once per warehouse by plain dbt
(DuckDB, and PostgreSQL on the tests' own server), the sub-commands both are run with (among them
those on which dbt rewrites an artifact whatever it is told), and what two runs of one command must
agree on: the files each leaves in its target folder, with what their JSON says of the project (not
timestamps or invocation ids), and the lines of dbt's output that are data (the listing of `ls`, the
rows of `show`) rather than its timestamped log."""

import json
import re
import subprocess
from pathlib import Path

from tests.cli.preview.warehouse_projects import pg_env_of, run_dbt
from tests.helpers import EXAMPLES, VENV_BIN, cli_env, copy_project, one_json_line, run_cli

# The pass-through's sub-commands on which dbt rewrites an artifact whatever it is told.
ARTIFACT_WRITERS = [
    ["build"],
    ["run"],
    ["test"],
    ["seed"],
    ["snapshot"],
    ["compile"],
    ["parse"],
    ["docs", "generate"],
    ["source", "freshness"],
    ["ls"],
]
# Every sub-command the pass-through offers, as a user would run it on a built project. "{state}"
# is the target folder of the build, with its manifest and run results.
SUB_COMMANDS = [
    *ARTIFACT_WRITERS,
    ["show", "--select", "customers", "--limit", "3"],
    ["retry", "--state", "{state}"],
    ["clone", "--state", "{state}"],
    ["debug"],
    ["deps"],
]

# The shop on PostgreSQL: its sources' schema "main" is the target's, and the model that filters
# with QUALIFY, which PostgreSQL lacks, ranks in a subquery instead.
PG_PROFILE = """\
shop:
  target: dev
  outputs:
    dev:
      type: postgres
      host: "{{ env_var('KESTROVAN_PG_HOST') }}"
      port: "{{ env_var('KESTROVAN_PG_PORT') | as_number }}"
      user: "{{ env_var('KESTROVAN_PG_USER') }}"
      password: "{{ env_var('KESTROVAN_PG_PASSWORD') }}"
      dbname: "{{ env_var('KESTROVAN_PG_DBNAME') }}"
      schema: main
      threads: 1
"""
PG_LATEST_ORDER = """\
select customer_id, latest_order_id, latest_order_date, latest_order_status, latest_order_amount
from (
    select
        customer_id,
        order_id as latest_order_id,
        order_date as latest_order_date,
        status as latest_order_status,
        order_amount as latest_order_amount,
        row_number() over (
            partition by customer_id
            order by order_date desc, order_id desc
        ) as order_rank
    from {{ ref('orders') }}
) as ranked
where order_rank = 1
"""


def built_shop_on(warehouse, dest, pg_facts=None):
    """The example shop built by plain dbt in dest, on DuckDB or on the PostgreSQL database of
    `pg_facts`; (root, the variables its profile reads)."""
    root = copy_project(EXAMPLES / "shop", dest)
    env = {}
    if warehouse == "postgres":
        env = pg_env_of(pg_facts)
        (root / "profiles.yml").write_text(PG_PROFILE)
        (root / "models" / "marts" / "customer_latest_order.sql").write_text(PG_LATEST_ORDER)
    run_dbt(root, "build", env=env)
    return root, env


def plain_dbt(root, words, env):
    """Plain dbt run on `words` in the project, its target folder `plain`; the ended process."""
    return subprocess.run(
        [str(VENV_BIN / "dbt"), *words],
        cwd=root,
        env=cli_env({**env, "DBT_PROFILES_DIR": str(root), "DBT_TARGET_PATH": str(root / "plain")}),
        capture_output=True,
        text=True,
        timeout=600,
    )


def pass_through(root, words, warehouse, env, target, *more):
    """`kestrovan dbt` run on `words` (then `more`, the pass-through's own options among them),
    its target folder root/target; the answer, which must be one line."""
    done = run_cli(
        "dbt",
        "--project-dir",
        str(root),
        "--target-dir",
        str(root / target),
        "--dialect",
        warehouse,
        "--version",
        "1.8",
        *words,
        *more,
        env=env,
    )
    assert done.returncode == 0, done.stderr.decode()
    return one_json_line(done.stdout)


def _statuses(document):
    return sorted((result["unique_id"], result["status"]) for result in document["results"])


# What two runs of one command must agree on in each JSON artifact; the others are compared by
# their keys.
ESSENCE = {
    "manifest.json": lambda doc: {part: sorted(doc[part]) for part in ("nodes", "sources")},
    "catalog.json": lambda doc: {
        "nodes": sorted(doc["nodes"]),
        "sources": sorted(doc["sources"]),
        "errors": doc["errors"],
    },
    "run_results.json": _statuses,
    "sources.json": _statuses,
    "graph_summary.json": lambda doc: sorted(node["name"] for node in doc["linked"].values()),
}


def artifacts(target):
    """What a target folder holds after a run: each entry by name, a JSON file by what ESSENCE
    keeps of it (it must parse), another file or a folder by its kind. The program's own lock file
    and hidden names are left out; a missing folder holds nothing."""
    target = Path(target)
    if not target.is_dir():
        return {}
    found = {}
    for path in target.iterdir():
        if path.name.startswith("."):
            continue
        if path.is_dir():
            found[path.name] = "folder"
        elif path.suffix == ".json":
            document = json.loads(path.read_bytes())
            found[path.name] = ESSENCE.get(path.name, sorted)(document)
        else:
            found[path.name] = "file"
    return found


_COLOUR = re.compile(r"\x1b\[[0-9;]*m")
_LOG_LINE = re.compile(r"\d\d:\d\d:\d\d ")


def data_lines(output):
    """The lines of dbt's output that are not its timestamped log, colours taken out."""
    lines = (_COLOUR.sub("", line) for line in output.splitlines())
    return [line for line in lines if line.strip() and not _LOG_LINE.match(line)]
