"""Files that the program or dbt cannot read or write, put in place of a project's own: a pipe, a
device, a huge or endless file; the example project seeded and built once to put them into; and
the runs of the program on it, each a child process under a time limit (a hang fails the test)
and a memory limit, with how their errors surface."""

import base64
import json
import os
import resource
import shutil
import subprocess
import sys

import pytest

from tests.dbt_runs import starts_dbt
from tests.helpers import EXAMPLES, VENV_BIN, cli_env, one_json_line, project_options, run_program

MiB = 1 << 20
YAML_LIMIT = 16 * MiB
ARTIFACT_LIMIT = 2048 * MiB
TEXT_LIMIT = 64 * MiB
EDIT = base64.b64encode(json.dumps({"modelName": "orders", "changes": {}}).encode()).decode()


def limited_memory():
    # Whatever goes wrong, a child never takes the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def run(args, env=None, timeout=120, memory=limited_memory):
    return run_program(args, env=cli_env(env), timeout=timeout, preexec=memory)


def kestrovan(*args, env=None):
    return run([sys.executable, "-m", "kestrovan", *args], env=env)


def python(code, *args, env=None, memory=limited_memory):
    return run([sys.executable, "-c", code, *args], env=env, memory=memory)


@pytest.fixture(scope="session")
@starts_dbt
def seeded_shop(tmp_path_factory):
    """The example project with its seeds loaded and its manifest, catalog and run results."""
    shop = tmp_path_factory.mktemp("built") / "shop"
    shutil.copytree(
        EXAMPLES / "shop", shop, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*")
    )
    seeded = subprocess.run(
        [str(VENV_BIN / "dbt"), "seed", "--profiles-dir", str(shop)],
        cwd=shop,
        env=cli_env(),
        capture_output=True,
        timeout=300,
    )
    assert seeded.returncode == 0, seeded.stdout
    done = kestrovan("docs-generate", *project_options(shop))
    assert done.returncode == 0 and one_json_line(done.stdout)["success"], done.stdout
    return shop


@pytest.fixture
def seeded_copy(seeded_shop, tmp_path):
    """A copy of the seeded example project of this test alone."""
    return shutil.copytree(seeded_shop, tmp_path / "shop", symlinks=True)


def escaped(done):
    """The error line of a run whose error escaped: status 1, nothing on standard output."""
    assert (done.returncode, done.stdout) == (1, b""), done.stderr.decode()[-3000:]
    return done.stderr.decode().splitlines()[-1]


def failed_run(done):
    """The message of a printed failure: status 0, one line, "success" false."""
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert (result["success"], result["stdout"]) == (False, ""), result
    return result["stderr"]


def put_in_place(path, kind, limit):
    if path.exists() or path.is_symlink():
        path.unlink()
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "pipe":
        os.mkfifo(path)
    elif kind == "device":
        path.symlink_to("/dev/zero")
    elif kind == "huge":
        # Sparse: over the limit without taking the room.
        with open(path, "wb") as handle:
            handle.truncate(limit + 1)
    else:
        # A regular file that tells no size and never ends: only the count while reading stops it.
        path.symlink_to("/proc/self/pagemap")


# What a project may hold in place of one of its files or folders (a clone, something shared linked
# in, a slip), as put_odd_entry makes it. "a folder" is odd where a file belongs, "a file" where a
# folder does; a hard link can only stand for a file.
ODD_ENTRIES = (
    "a link to nothing",
    "a link to a file outside",
    "a link to a folder outside",
    "a pipe",
    "a folder",
    "a file",
    "a hard link",
)


def put_odd_entry(path, kind, outside):
    """Puts `kind` (one of ODD_ENTRIES) at `path` in place of what stands there. What a link leads
    to is made in the folder `outside`, named after `path`: what stood there when that was a file
    for a file (a copy) or a folder for a folder (moved there), else a file of text or a folder
    holding one. Returns `path`."""
    was_folder = path.is_dir() and not path.is_symlink()
    was_file = path.is_file() and not path.is_symlink()
    held = path.read_bytes() if was_file else b"a file of the user's\n"
    linked_folder = outside / f"{path.name}.folder"
    if was_folder and kind == "a link to a folder outside":
        shutil.move(path, linked_folder)
    elif was_folder:
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "a link to nothing":
        path.symlink_to(outside / f"{path.name}.gone")
    elif kind in ("a link to a file outside", "a hard link"):
        linked = outside / f"{path.name}.file"
        linked.write_bytes(held)
        if kind == "a hard link":
            os.link(linked, path)
        else:
            path.symlink_to(linked)
    elif kind == "a link to a folder outside":
        if not was_folder:
            linked_folder.mkdir()
            (linked_folder / "notes.txt").write_bytes(held)
        path.symlink_to(linked_folder)
    elif kind == "a pipe":
        os.mkfifo(path)
    elif kind == "a folder":
        path.mkdir()
    else:
        path.write_bytes(held)
    return path


def refusal(path, kind, limit):
    if kind == "pipe":
        return f"'{path}' is not a regular file: it is a pipe"
    if kind == "device":
        return f"'{path}' is not a regular file: it is a character device"
    return f"'{path}' is larger than {limit} bytes"


GET_RUN_RESULTS = (
    "import sys; from kestrovan.cli.project import DBTProject; "
    "DBTProject(dbt_root_path=sys.argv[1], dialect='duckdb', version='1.8')"
    ".get_run_results()"
)
