"""What README shows: the Python sample (tests/typing/usage.py, which the type check reads too),
held word for word and run on a built copy of the example project, and the write-yaml commands,
run as written in a folder laid out like the repository's."""

import re
import shutil
import subprocess
import sys

from tests.cli.preview.warehouse_projects import copy_built
from tests.helpers import EXAMPLES, REPO, VENV_BIN, cli_env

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


def files_below(folder):
    return {
        path.relative_to(folder).as_posix()
        for path in folder.rglob("*")
        if path.is_file() and ".venv" not in path.parts
    }


def test_the_write_yaml_commands_change_the_scratch_copy_alone(tmp_path):
    # The repository folder as the demo leaves it: the program and the scratch copy in .demo/.
    readme = (REPO / "README.md").read_text()
    [commands] = [
        block for block in re.findall(r"```\n(.*?)```", readme, re.S) if "write-yaml" in block
    ]
    (tmp_path / ".venv").symlink_to(VENV_BIN.parent)
    shop = tmp_path / ".demo" / "shop"
    shutil.copytree(EXAMPLES / "shop", shop)
    schema = shop / "models" / "marts" / "schema.yml"
    before = files_below(tmp_path)

    env = cli_env()
    for key in ("DBT_PROFILES_DIR", "DBT_TARGET_PATH", "DBT_LOG_PATH"):
        env.pop(key, None)
    done = subprocess.run(
        ["bash", "-e", "-c", commands], cwd=tmp_path, env=env, capture_output=True, timeout=120
    )

    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    added = files_below(tmp_path) - before
    assert added and all(name.startswith(".demo/") for name in added), sorted(added)
    text = schema.read_text()
    assert "missing for guest checkouts" in text and "signup_channel" in text
