"""The Python sample that README shows (tests/typing/usage.py, which the type check reads too):
README holds it word for word, and it runs on a built copy of the example project."""

import re
import subprocess
import sys

from tests.cli.preview.warehouse_projects import copy_built
from tests.helpers import REPO, cli_env

USAGE = REPO / "tests" / "typing" / "usage.py"
LINK = re.compile(r"(\S+) -> (\S+) \[('[a-z_]+'(, '[a-z_]+')*)\]")


def test_readme_shows_the_sample_word_for_word():
    readme = (REPO / "README.md").read_text()
    assert f"```python\n{USAGE.read_text()}```\n" in readme


def test_sample_prints_the_column_lineage_of_the_built_example(built_shop, tmp_path):
    root = copy_built(built_shop, tmp_path)
    # Another working folder and home: the sample finds everything through the path it is given.
    env = cli_env({"HOME": str(tmp_path)})
    for key in ("DBT_PROFILES_DIR", "DBT_TARGET_PATH"):
        env.pop(key, None)
    done = subprocess.run(
        [sys.executable, str(USAGE), str(root)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    lines = done.stdout.splitlines()
    assert lines == sorted(lines) and len(set(lines)) == len(lines)
    for line in lines:
        found = LINK.fullmatch(line)
        assert found, line
        # Around the model: its parents' columns feed its own (its children none in this project).
        assert found[2].startswith("model.shop.customers."), line
    for expected in [
        "model.shop.stg_customers.first_name -> model.shop.customers.first_name ['as_is']",
        "model.shop.stg_payments.amount -> model.shop.customers.lifetime_value ['transform']",
        "model.shop.stg_orders.customer_id -> model.shop.customers.number_of_orders "
        "['as_is', 'group_by', 'join_key', 'transform']",
    ]:
        assert expected in lines
