"""The marks by which a run owns its temporary macro and result files, and the removal of what
runs killed on the way left."""

import fcntl
import os
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from kestrovan.cli.dbt.macros import generate_and_execute_macro
from kestrovan.cli.dbt.templates import QUERY_PREVIEW_TEMPLATE
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import StandInProject, leftovers
from tests.helpers import one_json_line, project_options, run_cli, start_program, stop


def test_a_run_marks_its_files_as_its_own_while_it_lasts(tmp_path):
    seen = {}

    def answer(run):
        [mark] = Path(project.dbt_root_path, project.macro_path).glob(".*")
        seen["mark"], seen["names"] = mark.name, mark.read_text()
        # Held by the run: another holder's attempt fails.
        with open(mark) as file, pytest.raises(BlockingIOError):
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return "[]"

    project = StandInProject(tmp_path / "p", "postgres", answer=answer)
    generate_and_execute_macro(
        project,
        "m",
        "f",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path=str(tmp_path / "r"),
        save_file_prefix="s",
        save_file_suffix="json",
    )

    [run] = project.runs
    assert seen == {"mark": f".{run.file}.owner", "names": run.save}
    assert leftovers(tmp_path / "p") == [] and list((tmp_path / "r").iterdir()) == []


HOLD_LOCK = """
import fcntl, sys, time
file = open(sys.argv[1])
fcntl.flock(file, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""

NAME = "preview_1765000000000000001"


@pytest.fixture
def sweeping(tmp_path, monkeypatch):
    """sweeping(root, macros): the project at `root` run with a stand-in `dbt` (it does nothing),
    the leftovers of earlier runs to be put in its folder `macros` (made when missing) and its
    target folder; its sweep() runs dbt once and answers which of `files` are still there."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "dbt").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "dbt").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

    def make(root, macros):
        project = DBTProject(dbt_root_path=str(root), dialect="duckdb", version="1.4")
        target = Path(project.target_path)
        macros.mkdir(exist_ok=True)
        target.mkdir()

        def sweep(files):
            assert tuple(project.run_dbt_command(["debug"])) == ("", "", True)
            return sorted(name for name, path in files.items() if os.path.lexists(path))

        return SimpleNamespace(root=root, macros=macros, target=target, sweep=sweep)

    return make


@pytest.fixture
def swept(make_root, sweeping):
    """A project of its own macro folder to sweep (see sweeping)."""
    root = make_root()
    return sweeping(root, root / "macros")


def leave(swept, name=NAME, result=None, result_file=None):
    """What a run left: its macro, its half-written copy, its result file (`result_file` in the
    target folder, `name`.json by default) and its mark (naming `result`, the result file by
    default)."""
    files = {
        "macro": swept.macros / f"{name}.kestrovan.sql",
        "copy": swept.macros / f".{name}.kestrovan.sql.writingAb12Cd",
        "result": swept.target / (result_file or f"{name}.json"),
        "mark": swept.macros / f".{name}.kestrovan.sql.owner",
    }
    for key in ("macro", "copy", "result"):
        files[key].write_text("left over")
    files["mark"].write_text(str(result or files["result"]))
    return files


# A preview writes its result beside the manifest (here in the target folder), describe and
# validate theirs in the target folder under "test".
@pytest.mark.parametrize(
    "name, result_file",
    [
        (NAME, f"{NAME}.json"),
        ("describe_1765000000000000004", "test_1765000000000000004.json"),
        ("validate_1765000000000000005", "test_1765000000000000005.json"),
    ],
)
def test_what_a_killed_run_left_is_removed_by_the_next_run(swept, name, result_file):
    assert swept.sweep(leave(swept, name, result_file=result_file)) == []


def test_a_live_runs_files_are_left_alone(swept):
    files = leave(swept)
    holder = start_program([sys.executable, "-c", HOLD_LOCK, str(files["mark"])])
    try:
        assert holder.stdout.readline() == b"held\n"
        assert swept.sweep(files) == sorted(files)
    finally:
        stop(holder)
    assert swept.sweep(files) == []


def test_files_that_are_not_provably_a_dead_runs_are_left_alone(swept, tmp_path):
    # Named like a temporary macro, without a mark: the user's own.
    unmarked = {"macro": swept.macros / f"{NAME}.kestrovan.sql"}
    unmarked["macro"].write_text("{% macro mine() %}{% endmacro %}")
    # A mark of a name that is no temporary macro's.
    odd = leave(swept, name="notes")
    # A mark naming a file of another name: that file is not the run's.
    elsewhere = tmp_path / "keep.json"
    elsewhere.write_text("{}")
    named = leave(swept, name="describe_1765000000000000002", result=elsewhere)
    # A link in the macro's place, to a file of the user's.
    linked = leave(
        swept, name="validate_1765000000000000003", result_file="test_1765000000000000003.json"
    )
    linked["macro"].unlink()
    os.symlink(elsewhere, linked["macro"])

    assert swept.sweep(unmarked) == ["macro"]
    assert swept.sweep(odd) == sorted(odd)
    assert swept.sweep(named) == ["result"] and elsewhere.read_text() == "{}"
    assert swept.sweep(linked) == ["macro"] and os.path.islink(linked["macro"])


@pytest.mark.parametrize("reached_by", ["a link", "macro-paths"])
def test_a_macro_folder_outside_the_project_is_never_swept(
    make_root, sweeping, tmp_path, reached_by
):
    """No run writes its temporary macro into a folder outside the project (a shared one, reached
    through a link named `macros` or listed in `macro-paths`): what stands there under the names of
    a dead run's files is another project's, and stays."""
    shared = tmp_path / "shared_macros"
    shared.mkdir()
    if reached_by == "macro-paths":
        root = make_root('name: proj\nprofile: tiny\nmacro-paths: ["../shared_macros"]\n')
    else:
        root = make_root()
        (root / "macros").symlink_to(shared)
    outside = sweeping(root, shared)
    files = leave(outside)
    # The result file such a run would name lies in this project: it stays too.
    assert outside.sweep(files) == sorted(files)


def as_link(mark, aside):
    aside.write_text(mark.read_text())
    mark.unlink()
    os.symlink(aside, mark)


def as_pipe(mark, aside):
    mark.unlink()
    os.mkfifo(mark)


def as_folder(mark, aside):
    mark.unlink()
    mark.mkdir()


@pytest.mark.parametrize("make", [as_link, as_pipe, as_folder])
def test_a_mark_that_is_no_regular_file_is_no_proof(swept, tmp_path, make):
    # Nothing opens a pipe for good, and a link's target is not taken for the mark.
    files = leave(swept)
    make(files["mark"], tmp_path / "aside")
    assert swept.sweep(files) == sorted(files)


def user_file(path, text="the user's own, été 2024"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def outside(swept, tmp_path):
    return user_file(tmp_path / "home" / "rapport_été_2024.txt")


def model(swept, tmp_path):
    return user_file(swept.root / "models" / "sales_2024.sql", "select 1 as été\n")


def of_another_prefix(swept, tmp_path):
    return user_file(swept.target / "report_2024.json")


def of_another_clock(swept, tmp_path):
    return user_file(swept.target / "preview_2025.json")


def folder(swept, tmp_path):
    named = swept.target / "preview_2024.json"
    user_file(named / "inside.txt")
    return named


def link(swept, tmp_path):
    named = swept.target / "preview_2024.json"
    os.symlink(outside(swept, tmp_path), named)
    return named


def tree(path):
    """What is at `path`, a link not followed: its kind and content, a folder's whole."""
    if os.path.islink(path):
        return ("link", os.readlink(path), tree(Path(os.readlink(path))))
    if path.is_dir():
        return ("folder", {child.name: tree(child) for child in sorted(path.iterdir())})
    return ("file", path.read_bytes()) if path.exists() else None


@pytest.mark.parametrize(
    "make", [outside, model, of_another_prefix, of_another_clock, folder, link]
)
def test_what_a_mark_names_is_never_removed_unless_its_run_wrote_it(swept, tmp_path, make):
    # A mark dropped into the project (a cloned repository, a contributor's pull request) by
    # anyone: it goes, and with it the temporary macro of its own name, never what it names.
    named = make(swept, tmp_path)
    before = tree(named)
    mark = swept.macros / ".q_2024.kestrovan.sql.owner"
    mark.write_text(str(named))
    macro = swept.macros / "q_2024.kestrovan.sql"
    macro.write_text("{% macro q_2024() %}{% endmacro %}")

    assert swept.sweep({"mark": mark, "macro": macro, "named": named}) == ["named"]
    assert tree(named) == before


@pytest.mark.dbt
def test_a_mark_in_a_real_project_removes_no_file_of_the_user(tiny_project, tmp_path):
    home = user_file(tmp_path / "home" / "report_2024.txt")
    model = tiny_project / "models" / "sales_2024.sql"
    model.write_text("select 1 as one\n")
    macros = tiny_project / "macros"
    macros.mkdir(exist_ok=True)
    (macros / ".q_2024.kestrovan.sql.owner").write_text(str(home))
    (macros / ".p_2024.kestrovan.sql.owner").write_text(str(model))

    done = run_cli("parse", *project_options(tiny_project), cwd=tiny_project)

    assert one_json_line(done.stdout)["success"] is True, done.stdout
    assert home.read_text() == "the user's own, été 2024"
    assert model.read_text() == "select 1 as one\n"
    assert list(macros.iterdir()) == []
