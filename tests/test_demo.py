"""The demo (scripts/demo), run in a folder laid out like the repository's with the set-up already
done: each step announces the command it runs, on the scratch copy in .demo/, and that command
run as announced gives the same answer; the tracked example is left as it was."""

import re
import shlex
import shutil
import subprocess

import pytest

from tests.helpers import EXAMPLES, REPO, VENV_BIN, cli_env

ANNOUNCED = re.compile(r"==> \[\d+:\d\d\] \$ (.*)")


def everything_in(folder):
    return {
        path.relative_to(folder): path.read_bytes() if path.is_file() else None
        for path in folder.rglob("*")
    }


@pytest.mark.dbt
def test_each_step_announces_the_command_that_runs(tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for name in ("demo", "stages.sh"):
        shutil.copy(REPO / "scripts" / name, scripts / name)
    (scripts / "setup").write_text("# the set-up is done\n")
    example = tmp_path / "examples" / "shop"
    shutil.copytree(EXAMPLES / "shop", example)
    (tmp_path / ".venv").symlink_to(VENV_BIN.parent)
    before = everything_in(example)
    env = cli_env()
    for key in ("DBT_PROFILES_DIR", "DBT_TARGET_PATH", "DBT_LOG_PATH", "KESTROVAN_STAGES_START"):
        env.pop(key, None)

    done = subprocess.run(
        ["bash", str(scripts / "demo")], cwd=tmp_path, env=env, capture_output=True, timeout=900
    )

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    commands = ANNOUNCED.findall(done.stderr.decode())
    answers = done.stdout.decode().splitlines()
    assert len(commands) == len(answers) > 10
    for command in commands:
        words = shlex.split(command)
        assert words[0] == ".venv/bin/kestrovan", command
        assert "examples/shop" not in command
        if "--project-dir" in words:
            assert words[words.index("--project-dir") + 1] == ".demo/shop", command
    # The steps whose answers the demo shows whole, run again as announced.
    for command, answer in zip(commands, answers, strict=True):
        if command.split()[1] in ("validate", "get"):
            again = subprocess.run(
                shlex.split(command), cwd=tmp_path, env=env, capture_output=True, timeout=300
            )
            assert again.stdout.decode().splitlines() == [answer], command
    assert everything_in(example) == before
