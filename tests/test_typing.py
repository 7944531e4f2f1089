"""Type checkers see the package's real interface: the pinned mypy, strict, accepts README's sample
and a script reading a project's members, refuses calls with wrong types, and finds every name that
the shipped stubs use. mypy runs from the test interpreter against the installed package, with a
configuration and a cache of the test's own."""

import os
import re
import subprocess
import sys

from tests.helpers import REPO

USAGE = REPO / "tests" / "typing" / "usage.py"

STRICT = """
[mypy]
strict = True
"""

# The stubs alone: the package's own Python (the shims) is ruff's to check, and the two libraries
# that the stubs name without shipping types of their own are taken as they are.
STUBS_ONLY = """
[mypy]
[mypy-kestrovan,kestrovan.__main__]
ignore_errors = True
[mypy-networkx.*,pandas.*]
ignore_missing_imports = True
"""

# What a stub that names something unknown or does not parse makes mypy report.
UNRESOLVED = {
    "syntax",
    "name-defined",
    "attr-defined",
    "import-not-found",
    "import-untyped",
    "valid-type",
}

ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


def mypy(tmp_path, config, *args):
    """mypy's error lines (file, line, code) and its whole report."""
    (tmp_path / "mypy.ini").write_text(config)
    env = {key: value for key, value in os.environ.items() if not key.startswith("MYPY")}
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(tmp_path / "mypy.ini"),
            "--cache-dir",
            str(tmp_path / "cache"),
            "--no-color-output",
            "--no-error-summary",
            *args,
        ],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors = [
        (m["file"], int(m["line"]), m["code"])
        for m in map(ERROR.match, done.stdout.splitlines())
        if m
    ]
    return errors, done.stdout


# A script reading what construction and the mounts leave in a project, and a problem record's
# fields: with the members undeclared in the stubs, mypy took each read for an error. It also
# reads a transition's projects, calls a sub-command, which the application makes at run time, and
# reads the values that modules make when first asked for (a pull request's record, the optimiser
# rules, the SQL library's quoting).
READS_MEMBERS = """
import sqlglot

from kestrovan.cli import main
from kestrovan.cli.ci.github_models import GithubEvent, PullRequestInfo
from kestrovan.cli.lineage import custom_qualify, parse
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.lib.errors import KestrovanCliError
from kestrovan.cli.project import DBTProject
from kestrovan.cli.transition import DBTTransition


def summary(root: str) -> str:
    project = DBTProject(dbt_root_path=root, dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8,
                         manifest_req=True, catalog_req=True)
    nodes = project.manifest["nodes"]
    tables = project.catalog["nodes"]
    problems: list[KestrovanCliError] = []
    sql = project.get_compiled_sql("model.shop.customers", errors=problems)
    missing = [f"{p.node_id}: {p.type.value}" for p in problems]
    return f"{project.target_path}: {len(nodes)} nodes, {len(tables)} tables, {sql}, {missing}"


def nodes_before(transition: DBTTransition) -> int:
    return len(transition.before.manifest["nodes"]) if transition.defer else 0


def print_lineage(root: str) -> None:
    main.lineage(node_id=["model.shop.customers"], project_dir=root, target_dir=f"{root}/target",
                 dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8, filter=["as_is"])


def pull_request(event: GithubEvent) -> str:
    info: PullRequestInfo = event.pull_request_info
    again = PullRequestInfo.create_from_pull_request_url(event.pull_request_url)
    return f"{info.full_repo_path} #{info.pr_number} {again.pr_id}"


def quoted(sql: str) -> str:
    rules = len(parse.RULES)
    return f"{rules}: {custom_qualify.quote_identifiers_func(sqlglot.parse_one(sql)).sql()}"
"""


def test_readme_sample_and_member_reads_type_check(tmp_path):
    script = tmp_path / "reads_members.py"
    script.write_text(READS_MEMBERS)
    errors, report = mypy(tmp_path, STRICT, str(USAGE), str(script))
    assert errors == [], report


# Each line is refused, for the reason its comment gives.
REFUSED = """
from kestrovan.cli import main
from kestrovan.cli.ci import github_models
from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.lineage import custom_qualify, parse
from kestrovan.cli.main import install_dbt, lineage
from kestrovan.cli.lib.install import setup_dbt
from kestrovan.cli.project import DBTProject

DBTProject(42, None, [])  # arg-type arg-type arg-type
project = DBTProject("p", DBTDialect.DUCKDB, DBTVersion.v1_8)
project.get_compiled_sql(["model.shop.customers"])  # arg-type: one node id, not a list
succeeded: bool = project.run_dbt_command(["parse"])[0]  # assignment: the first is dbt's output
setup_dbt(dialect="duckdb", version="1.8")  # arg-type arg-type: members, not their texts
d, v = DBTDialect.DUCKDB, DBTVersion.v1_8
lineage(node_id="m", project_dir="p", target_dir="t", dialect=d, version=v)  # arg-type: a list
install_dbt(dialect="duckdb", version=v)  # arg-type: a member, not its text
main.linage  # attr-defined: modules that make names when first asked for declare each of them
parse.RULE  # attr-defined
custom_qualify.quote_identifier_func  # attr-defined
github_models.PullRequestInf  # attr-defined
"""


def test_calls_with_wrong_types_are_refused(tmp_path):
    (tmp_path / "refused.py").write_text(REFUSED)
    errors, report = mypy(tmp_path, STRICT, "refused.py")
    expected = []
    for number, line in enumerate(REFUSED.splitlines(), start=1):
        if "  # " in line:
            codes = line.split("  # ", 1)[1].split(":")[0].split()
            expected += [("refused.py", number, code) for code in codes]
    assert sorted(errors) == sorted(expected), report


def test_every_name_in_the_stubs_resolves(tmp_path):
    errors, report = mypy(tmp_path, STUBS_ONLY, "--package", "kestrovan")
    assert [e for e in errors if e[2] in UNRESOLVED] == [], report
