"""A check that needs no one to judge: odd entries (a link to nothing, a link to a file or a folder
outside the project, a pipe, a folder where a file belongs or a file where a folder does, a hard
link) planted at the places of a project that the program or dbt touches, each followed by a
command that writes and one that reads. Whatever the entry, the folder of the user's files beside
the project stays as it was, byte for byte, no run hangs, and every answer is one JSON line, which
names the planted path when it is a failure. Where a link leads is the user's too, but for where
dbt is meant to write (a target or log folder linked elsewhere, an artifact's link, soft or hard):
what dbt itself writes through a link is dbt's, as with plain dbt.

The cases are a sample drawn anew on every run; the run's header shows its seed, and
KESTROVAN_ODD_ENTRIES_SEED=<seed> draws the same sample again (tests/drawn_seeds.py)."""

import contextlib
import fcntl
import hashlib
import json
import os
import random
import shutil
import stat
import subprocess
import sys

import pytest

from tests.bad_files import ODD_ENTRIES, put_odd_entry
from tests.dbt_runs import starts_dbt
from tests.drawn_seeds import ODD_ENTRIES_SEED, drawn_seed
from tests.helpers import FIXTURES, cli_env, project_options, run_program

NODE = "model.tiny.stg_items"

# The places of a project that the program or dbt reads or writes, each a file or a folder.
PLACES = {
    "target": "folder",
    **{
        f"target/{name}": "file"
        for name in (
            "manifest.json",
            "catalog.json",
            "run_results.json",
            "sources.json",
            "semantic_manifest.json",
            "graph_summary.json",
            "perf_info.json",
        )
    },
    "target/.kestrovan.lock": "file",
    "logs": "folder",
    "macros": "folder",
    "dbt_packages": "folder",
    "profiles.yml": "file",
    "models/stg_items.sql": "file",
}
ODD_FOR = {
    "file": [kind for kind in ODD_ENTRIES if kind != "a file"],
    "folder": [kind for kind in ODD_ENTRIES if kind not in ("a folder", "a hard link")],
}
# Commands that have the program or dbt write into the project (artifacts, the catalog, temporary
# macros and their results), and commands that read its artifacts.
WRITERS = [
    ["parse"],
    ["compile", NODE],
    ["docs-generate"],
    ["dbt", "build"],
    ["describe", NODE, "--update"],
    ["preview", NODE, "--limit", "2"],
]
READERS = [["lineage", NODE], ["lineage", NODE, "--table-only"]]
SAMPLE_SIZE = 40
# No run takes this long on the small project: one that does is taken for hung.
RUN_TIMEOUT = 60

# What a dead run of the program leaves in a macro folder, by the program's own names: a sweep of
# leftovers that reached into a folder outside the project would take these.
LEFTOVER_LIKE = (
    "preview_1700000000000000000.kestrovan.sql",
    ".preview_1700000000000000000.kestrovan.sql.owner",
)
# A target or log folder that is a link to a folder outside is where dbt is meant to write.
WRITTEN_BY_DESIGN = ("target.folder", "logs.folder")


def written_by_dbt(place, kind, writer):
    """Whether what the entry at `place` leads to is dbt's to write: a link in an artifact's place
    leads where dbt writes that artifact, as plain dbt would (a hard link's file is rewritten in
    place by the runs that keep nothing aside: dbt rewrites graph_summary.json on every macro's
    run-operation), except for a catalog there to read that describe --update rewrites, which is
    the program's own write."""
    links = ("a link to nothing", "a link to a file outside", "a hard link")
    if not place.endswith(".json") or kind not in links:
        return False
    return not (
        place == "target/catalog.json" and kind != "a link to nothing" and writer[0] == "describe"
    )


def drawn_cases():
    seed = drawn_seed(ODD_ENTRIES_SEED)
    rng = random.Random(seed)
    population = [(place, kind) for place, nature in PLACES.items() for kind in ODD_FOR[nature]]
    cases = []
    for number, (place, kind) in enumerate(rng.sample(population, SAMPLE_SIZE), 1):
        writer, reader = rng.choice(WRITERS), rng.choice(READERS)
        name = f"{number:02d} {kind} at {place}, {writer[0]} then {' '.join(reader)}"
        cases.append(pytest.param(seed, place, kind, writer, reader, id=name))
    return cases


@pytest.fixture(scope="session")
@starts_dbt
def built_tiny(tmp_path_factory):
    """The tiny project built (seed, models, tests) with its docs catalog."""
    root = tmp_path_factory.mktemp("odd_entries") / "tiny"
    shutil.copytree(FIXTURES / "tiny", root)
    for words in (["dbt", "build"], ["docs-generate"]):
        args = [words[0], *project_options(root), *words[1:]]
        done = run_program([sys.executable, "-m", "kestrovan", *args], env=cli_env(), cwd=root)
        assert done.returncode == 0 and b'"success": true' in done.stdout, done.stdout[-3000:]
    return root


def the_users_files(outside, dbts=()):
    """What the user keeps beside the project, also in what the links lead to, but for the names
    in `dbts`, which dbt writes: every entry's kind, a file's bytes (as a digest), a link's
    target."""
    found = {}
    for folder, folders, files in os.walk(outside):
        if folder == str(outside):
            folders[:] = [name for name in folders if name not in WRITTEN_BY_DESIGN]
            files = [name for name in files if name not in dbts]
        for name in folders + files:
            path = os.path.join(folder, name)
            seen = os.lstat(path)
            if stat.S_ISLNK(seen.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISREG(seen.st_mode):
                with open(path, "rb") as handle:
                    what = ("file", hashlib.sha256(handle.read()).hexdigest())
            else:
                what = (stat.S_IFMT(seen.st_mode), None)
            found[os.path.relpath(path, outside)] = what
    return found


def named(planted, told):
    """Whether a failure names the planted entry: by its path, or, for a model file that dbt
    passes over (a folder in its place), by the name of the model that dbt then misses."""
    if str(planted) in told:
        return True
    return planted.suffix == ".sql" and f"'{planted.stem}'" in told


def command_line(words, root):
    if words[0] == "dbt":
        return [words[0], *project_options(root), *words[1:]]
    return [*words, *project_options(root)]


def answer_of(words, root, seed):
    """The run's answer, checked: in time, status 0, one JSON line with the three keys."""
    again = f"{ODD_ENTRIES_SEED}={seed} draws this case again"
    try:
        done = run_program(
            [sys.executable, "-m", "kestrovan", *command_line(words, root)],
            env=cli_env(),
            cwd=root.parent,
            timeout=RUN_TIMEOUT,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{' '.join(words)} still ran after {RUN_TIMEOUT} s ({again})")
    said = done.stderr.decode(errors="replace")[-3000:]
    assert done.returncode == 0, f"{' '.join(words)}: status {done.returncode}: {said} ({again})"
    lines = done.stdout.decode("ascii").splitlines(keepends=True)
    assert len(lines) == 1 and lines[0].endswith("\n"), f"{done.stdout[-3000:]!r} ({again})"
    answer = json.loads(lines[0])
    assert list(answer) == ["success", "stdout", "stderr"], f"{answer} ({again})"
    return answer


@pytest.mark.dbt
@pytest.mark.parametrize("seed, place, kind, writer, reader", drawn_cases())
def test_an_odd_entry_reaches_nothing_outside_and_is_answered(
    built_tiny, tmp_path, seed, place, kind, writer, reader
):
    root = tmp_path / "tiny"
    shutil.copytree(built_tiny, root, symlinks=True)
    outside = tmp_path / "outside"
    (outside / "reports").mkdir(parents=True)
    (outside / "notes.txt").write_text("the user's notes\n")
    (outside / "reports" / "q1.csv").write_text("quarter,total\nq1,10\n")
    planted = put_odd_entry(root / place, kind, outside)
    if place == "macros" and kind == "a link to a folder outside":
        for name in LEFTOVER_LIKE:
            (outside / "macros.folder" / name).write_text("{# another tool's file #}\n")
    dbts = [f"{planted.name}.gone", f"{planted.name}.file"]
    dbts = dbts if written_by_dbt(place, kind, writer) else []
    before = the_users_files(outside, dbts)
    with contextlib.ExitStack() as held:
        if place == "target/.kestrovan.lock" and kind == "a hard link":
            # Another program holds the file it shares with the project locked, as its own.
            fcntl.flock(
                held.enter_context(open(outside / ".kestrovan.lock.file", "rb")), fcntl.LOCK_SH
            )
        for words in (writer, reader):
            answer = answer_of(words, root, seed)
            if not answer["success"]:
                told = f"{answer['stderr']}\n{answer['stdout']}"
                assert named(planted, told), f"{' '.join(words)} failed naming no {planted}: {told}"
            assert the_users_files(outside, dbts) == before, f"{' '.join(words)} changed {outside}"
