"""Fixtures of the bridge's tests: the example project with a model slow to preview and a profile
written the way people write them, for the runs that the stop tests signal; and a project record
on a small folder whose manifest is given, for the tests of the arguments it takes."""

import json
import textwrap

import pytest

from kestrovan.cli.project import DBTProject
from tests.helpers import EXAMPLES, copy_project

# Long enough to be caught running whatever the machine's load; an interrupted run never finishes
# it.
SLOW_MODEL = "select sum(a.i * b.i) as total from range(200000) a(i), range(200000) b(i)\n"

# A user's profile written the way people write them: comment, quotes, extra spaces. Only a file
# put back byte for byte compares equal afterwards.
PROFILES = textwrap.dedent("""\
    # the shop's warehouse
    shop:
      target: dev
      outputs:
        dev:
          type: "duckdb"
          path: 'shop.duckdb'
          schema: main
          threads:    1
    """)


@pytest.fixture
def slow_shop(tmp_path):
    root = copy_project(EXAMPLES / "shop", tmp_path)
    (root / "models" / "slow.sql").write_text(SLOW_MODEL)
    (root / "profiles.yml").write_text(PROFILES)
    return root


MANIFEST = {
    "nodes": {
        "model.p.a": {"original_file_path": "models/a.sql"},
        "model.p.b": {"original_file_path": "models/b.sql"},
    },
    "sources": {},
    "parent_map": {"model.p.a": [], "model.p.b": ["model.p.a"]},
}


@pytest.fixture
def project(make_root, tmp_path):
    root = make_root()
    made = DBTProject(
        dbt_root_path=root,
        dialect="duckdb",
        version="1.8",
        target_path=tmp_path / "out",
        deferral_target_path=tmp_path / "state",
        not_a_parameter=1,
    )
    made.manifest = json.loads(json.dumps(MANIFEST))
    return made
