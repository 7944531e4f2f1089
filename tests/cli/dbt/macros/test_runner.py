"""Running ad-hoc SQL through a temporary dbt macro: the filled templates, the names one clock
value gives a call, where the macro and result files go, their removal on every exit, SQL that
holds Jinja's own delimiters, and the runs tried again."""

import errno
import json
import re
from pathlib import Path

import jinja2
import pytest

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.dbt.macros import generate_and_execute_macro, jinja_raw
from kestrovan.cli.dbt.templates import BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE
from kestrovan.cli.project import DBTProject
from tests.cli.preview.warehouse_projects import StandInProject, leftovers
from tests.helpers import fill, one_json_line, project_options, run_cli


def test_basic_macro_is_three_lines(tmp_path):
    project = StandInProject(tmp_path / "p", "postgres")

    result = generate_and_execute_macro(project, "m", "f", BASIC_MACRO_TEMPLATE, "select 1")

    [run] = project.runs
    name = run.command[1]
    assert run.text == "{% macro " + name + "() %}\nselect 1\n{% endmacro %}"
    assert result == ("", None)


def test_one_clock_value_names_macro_file_and_result(tmp_path):
    target = tmp_path / "p" / "target"
    project = StandInProject(tmp_path / "p", "postgres", answer='[{"a": 1}]', output="dbt says")

    result = generate_and_execute_macro(
        project,
        "mname",
        "mfile",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path=str(target),
        save_file_prefix="res",
        save_file_suffix="txt",
    )

    [run] = project.runs
    moment = re.fullmatch(r"mname_([1-9]\d*)", run.command[1]).group(1)
    assert run.command == ["run-operation", f"mname_{moment}"]
    assert run.file == f"mfile_{moment}.kestrovan.sql"
    assert run.save == str(target / f"res_{moment}.txt")
    assert run.text == (
        f"{{% macro mname_{moment}() %}}\n{{% set preview %}}\nselect 1\n{{% endset %}}\n"
        "{% set results = run_query(preview) %}\n"
        f"{{{{ results.to_json('{run.save}') }}}}\n{{% endmacro %}}"
    )
    assert result == ("dbt says", '[{"a": 1}]')
    assert (run.write_json, run.dbt_cache) == (False, False)
    assert leftovers(tmp_path / "p") == [] and list(target.iterdir()) == []


@pytest.mark.parametrize("missing", ["save_path", "save_file_prefix", "save_file_suffix"])
@pytest.mark.parametrize("value", [None, ""])
def test_no_result_unless_path_prefix_and_suffix_are_all_given(tmp_path, missing, value):
    out_dir = tmp_path / "results"
    given = {"save_path": str(out_dir), "save_file_prefix": "res", "save_file_suffix": "json"}
    given[missing] = value
    project = StandInProject(tmp_path / "p", "postgres", answer="[]")

    result = generate_and_execute_macro(
        project, "m", "m", QUERY_PREVIEW_TEMPLATE, "select 1", **given
    )

    assert result == ("", None)
    assert "to_json('<save_path>')" in project.runs[0].text
    assert not out_dir.exists()


MARKED_SQL = (
    "select '<macro_name>' as a, '<save_path>' as b,\n"
    "       '<macro_contents>' as c -- <macro_name><save_path>"
)


@pytest.mark.parametrize(
    "template", [BASIC_MACRO_TEMPLATE, QUERY_PREVIEW_TEMPLATE], ids=["basic", "query-preview"]
)
@pytest.mark.parametrize("with_result", [True, False], ids=["result", "no-result"])
def test_markers_inside_the_contents_stay_as_written(tmp_path, template, with_result):
    project = StandInProject(tmp_path / "p", "postgres", answer="[]")
    result = (
        {"save_path": str(tmp_path / "r"), "save_file_prefix": "s", "save_file_suffix": "json"}
        if with_result
        else {}
    )

    generate_and_execute_macro(project, "m", "m", template, MARKED_SQL, **result)

    [run] = project.runs
    name = run.command[1]
    save = run.save if with_result and template == QUERY_PREVIEW_TEMPLATE else "<save_path>"
    expected = (
        template.replace("<macro_contents>", "\0")
        .replace("<macro_name>", name)
        .replace("<save_path>", save)
        .replace("\0", MARKED_SQL)
    )
    assert run.text == expected
    assert run.text.count(MARKED_SQL) == 1


def test_markers_in_a_previewed_query_reach_the_warehouse_unchanged(shop):
    project = DBTProject(
        dbt_root_path=str(shop), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )

    output, saved = generate_and_execute_macro(
        project,
        "preview",
        "preview",
        QUERY_PREVIEW_TEMPLATE,
        jinja_raw(MARKED_SQL),
        save_path=str(shop / "target"),
        save_file_prefix="preview",
        save_file_suffix="json",
    )

    assert json.loads(saved) == [
        {"a": "<macro_name>", "b": "<save_path>", "c": "<macro_contents>"}
    ], output


def test_relative_directories_lie_under_the_root_and_stay(tmp_path):
    root = tmp_path / "p"
    project = StandInProject(root, "postgres", answer="[]")
    project.macro_path = "custom/macros"

    generate_and_execute_macro(
        project,
        "m",
        "m",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path="out/results",
        save_file_prefix="s",
        save_file_suffix="json",
    )

    [run] = project.runs
    assert Path(run.save).parent == root / "out" / "results"
    assert (root / "custom" / "macros").is_dir() and (root / "out" / "results").is_dir()
    assert list((root / "custom" / "macros").iterdir()) == []
    assert list((root / "out" / "results").iterdir()) == []


def test_absolute_macro_directory_inside_the_project_is_used(tmp_path):
    inside = tmp_path / "p" / "shared" / "macros"
    project = StandInProject(tmp_path / "p", "postgres")
    project.macro_path = str(inside)

    generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert inside.is_dir() and list(inside.iterdir()) == []
    assert project.runs[0].file.endswith(".kestrovan.sql")


@pytest.mark.parametrize("reached", ["by its path", "through a link in the project"])
def test_a_macro_directory_outside_the_project_takes_no_macro(tmp_path, reached):
    # A folder of macros shared by several projects is others': nothing is written there.
    shared = tmp_path / "shared_macros"
    shared.mkdir()
    (shared / "common.sql").write_text("{% macro common() %}1{% endmacro %}\n")
    project = StandInProject(tmp_path / "p", "postgres")
    if reached == "by its path":
        project.macro_path = str(tmp_path / "p" / ".." / "shared_macros")
        folder = shared
    else:
        folder = Path(project.macro_path)
        folder.symlink_to(shared)

    with pytest.raises(ValueError) as raised:
        generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert str(raised.value) == (
        f"'{folder}' cannot hold a temporary macro: "
        f"it lies outside the project '{tmp_path / 'p'}'; "
        "add a macro folder inside the project to macro-paths in "
        f"'{tmp_path / 'p' / 'dbt_project.yml'}'"
    )
    assert project.runs == []
    assert [p.name for p in shared.iterdir()] == ["common.sql"]


def test_a_full_disk_is_told_on_the_macro_folder(small_disk):
    # The macro file is the program's own, gone by the time the error is read.
    project = StandInProject(small_disk / "p", "postgres")
    macros = Path(project.macro_path)
    macros.mkdir()
    fill(small_disk, 0)

    with pytest.raises(OSError) as raised:
        generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "x" * 20000)

    assert str(raised.value) == f"[Errno {errno.ENOSPC}] No space left on device: '{macros}'"
    assert project.runs == [] and list(macros.iterdir()) == []


def answer_then_raise(run):
    Path(run.save).write_text("[]")
    raise RuntimeError("dbt blew up")


@pytest.mark.parametrize(
    "answer, output, success",
    [
        ('[{"a": 1}]', "ok", True),
        (None, "Encountered an error:\nDatabase Error\n  no such table", False),
        (answer_then_raise, "", True),
    ],
    ids=["success", "dbt-failure", "raised"],
)
def test_no_file_is_left_behind(tmp_path, answer, output, success):
    project = StandInProject(
        tmp_path / "p", "postgres", answer=answer, output=output, success=success
    )
    target = tmp_path / "p" / "target"

    def call():
        return generate_and_execute_macro(
            project,
            "preview",
            "preview",
            QUERY_PREVIEW_TEMPLATE,
            "select 1",
            save_path=str(target),
            save_file_prefix="preview",
            save_file_suffix="json",
        )

    if callable(answer):
        with pytest.raises(RuntimeError, match="dbt blew up"):
            call()
    else:
        assert call() == (output, answer)
    assert leftovers(tmp_path / "p") == []
    assert list(target.iterdir()) == []


TRICKY = [
    "select '{{ x }}' as a",
    "select '{% if x %}' as b -- {# not a comment #}",
    "select 'endraw' as c, '{% endraw %}' as d, '{%- endraw -%}' as e",
    "select '{% raw %}{{ y }}{% endraw %}' as f",
    # Jinja takes every line break for a line feed, in a raw block too.
    "select 'a\r\nb' as g,\r\n'c\rd' as h\r",
    "plain sql with no delimiters",
    "",
]


@pytest.mark.parametrize("sql", TRICKY)
def test_jinja_raw_renders_back_to_the_sql(sql):
    assert jinja2.Environment().from_string(jinja_raw(sql)).render() == sql


def test_sql_with_jinja_delimiters_runs_in_duckdb_and_saves_to_a_quoted_path(shop, tmp_path):
    sql = (
        "select '{{ x }}' as a, '{% if y %}' as b, '{# z #}' as c,\n"
        "       '{% endraw %}' as d, 'it''s' as e -- {{ comment }}\n"
    )
    save_dir = tmp_path / "it's a \\ dir"
    project = DBTProject(
        dbt_root_path=str(shop), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )

    output, saved = generate_and_execute_macro(
        project,
        "preview",
        "preview",
        QUERY_PREVIEW_TEMPLATE,
        jinja_raw(sql),
        save_path=str(save_dir),
        save_file_prefix="preview",
        save_file_suffix="json",
    )

    assert json.loads(saved) == [
        {"a": "{{ x }}", "b": "{% if y %}", "c": "{# z #}", "d": "{% endraw %}", "e": "it's"}
    ], output
    assert list(save_dir.iterdir()) == []
    assert leftovers(shop) == []


def test_query_failing_in_the_warehouse(shop):
    project = DBTProject(
        dbt_root_path=str(shop), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )

    output, saved = generate_and_execute_macro(
        project,
        "preview",
        "preview",
        QUERY_PREVIEW_TEMPLATE,
        "select * from no_such_table",
        save_path=str(shop / "target"),
        save_file_prefix="preview",
        save_file_suffix="json",
    )

    assert saved is None
    assert "no_such_table" in output and "Error" in output
    assert leftovers(shop) == []


class NeighbourGoneProject(StandInProject):
    """The first runs fail the way dbt does when another worker's temporary macro vanished
    between dbt's listing of the macro directory and its read of the file."""

    def __init__(self, *args, failures, missing="preview_1.kestrovan.sql", **kwargs):
        super().__init__(*args, **kwargs)
        self.failures = failures
        self.missing = missing

    def run_dbt_command(self, command, **kwargs):
        super().run_dbt_command(command, **kwargs)
        if len(self.runs) <= self.failures:
            name = self.missing or self.runs[-1].file
            gone = Path(self.dbt_root_path, "macros", name)
            return (
                f"Encountered an error:\n[Errno 2] No such file or directory: '{gone}'\n",
                "",
                False,
            )
        return ("done", "", True)


@pytest.mark.parametrize(
    "failures, runs, output", [(1, 2, "done"), (2, 3, "done"), (5, 3, "Encountered an error")]
)
def test_a_run_spoilt_by_another_workers_macro_is_tried_again(tmp_path, failures, runs, output):
    project = NeighbourGoneProject(tmp_path / "p", "postgres", failures=failures)

    out, _ = generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert len(project.runs) == runs
    assert out.startswith(output)
    assert leftovers(tmp_path / "p") == []


def test_a_failure_naming_its_own_macro_is_not_tried_again(tmp_path):
    project = NeighbourGoneProject(tmp_path / "p", "postgres", failures=1, missing=None)

    generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    assert len(project.runs) == 1


DUCKDB_LOCKED = (
    "Encountered an error:\nRuntime Error\n  IO Error: Could not set lock on file "
    '"/p/shop.duckdb": Conflicting lock is held in /usr/bin/python3 (PID 4242).\n'
)


class LockedDatabaseProject(StandInProject):
    """The first `locked` runs find the database file locked by another process."""

    def __init__(self, *args, locked, **kwargs):
        super().__init__(*args, **kwargs)
        self.locked = locked

    def run_dbt_command(self, command, **kwargs):
        answer = super().run_dbt_command(command, **kwargs)
        if len(self.runs) <= self.locked:
            return (DUCKDB_LOCKED, "", False)
        return answer


@pytest.fixture
def pauses(monkeypatch):
    """The pauses between runs, recorded (and taken: the wait is measured on the clock)."""
    import time

    taken = []
    real_sleep = time.sleep

    def sleep(seconds):
        taken.append(seconds)
        real_sleep(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return taken


def test_a_run_that_found_the_database_locked_is_tried_again(tmp_path, pauses):
    project = LockedDatabaseProject(
        tmp_path / "p", "duckdb", locked=3, answer='[{"a": 1}]', output="done"
    )

    result = generate_and_execute_macro(
        project,
        "m",
        "m",
        QUERY_PREVIEW_TEMPLATE,
        "select 1",
        save_path=str(tmp_path / "r"),
        save_file_prefix="s",
        save_file_suffix="json",
    )

    assert result == ("done", '[{"a": 1}]')
    assert len(project.runs) == 4 and len(pauses) == 3
    assert leftovers(tmp_path / "p") == []


def test_the_wait_for_a_locked_database_is_bounded(tmp_path, pauses):
    project = LockedDatabaseProject(tmp_path / "p", "duckdb", locked=10**6)

    output, saved = generate_and_execute_macro(project, "m", "m", BASIC_MACRO_TEMPLATE, "select 1")

    # dbt's failure stands after a few seconds of pauses, none of them long.
    assert (output, saved) == (DUCKDB_LOCKED, None)
    assert 5 <= sum(pauses) <= 15 and max(pauses) <= 1
    assert leftovers(tmp_path / "p") == []


@pytest.mark.dbt
@pytest.mark.parametrize("command", ["preview", "describe", "validate"])
def test_a_read_only_project_cannot_take_the_macro_and_its_folder_is_named(
    read_only_project, command
):
    project, outside = read_only_project
    env = {"DBT_PROFILES_DIR": str(outside), "DBT_LOG_PATH": str(outside / "logs")}
    options = project_options(project, target=outside / "target")

    done = run_cli(command, "model.tiny.stg_items", *options, env=env)

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout) == {
        "success": False,
        "stdout": "",
        "stderr": f"'{project / 'macros'}' cannot hold a temporary macro: Read-only file system",
    }


@pytest.mark.dbt
@pytest.mark.parametrize(
    "command, macros",
    [
        ("preview", "listed outside in macro-paths"),
        ("preview", "a link to a shared folder"),
        ("describe", "a link to a shared folder"),
        ("validate", "a link to a shared folder"),
        ("preview", "none listed"),
        ("describe", "none listed"),
        ("validate", "none listed"),
    ],
)
def test_a_project_without_a_macro_folder_of_its_own_is_told_what_to_do(
    tiny_project, tmp_path, command, macros
):
    # A macro folder shared by several projects, named in macro-paths or linked in as `macros`, is
    # others'; "macro-paths: []", which dbt takes, lists none where dbt would find a macro. The
    # answer says how the project gets one that takes the program's temporary macros.
    shared = tmp_path / "shared_macros"
    shared.mkdir()
    (shared / "common.sql").write_text("{% macro common() %}1{% endmacro %}\n")
    yml = tiny_project / "dbt_project.yml"
    remedy = "add a macro folder inside the project to macro-paths"
    if macros == "listed outside in macro-paths":
        yml.write_text(yml.read_text().replace('["macros"]', '["../shared_macros"]'))
        why = f"'{shared}' cannot hold a temporary macro: it lies outside the project "
        why += f"'{tiny_project}'; {remedy} in '{yml}'"
    elif macros == "a link to a shared folder":
        (tiny_project / "macros").symlink_to(shared)
        why = f"'{tiny_project / 'macros'}' cannot hold a temporary macro: it lies outside the "
        why += f"project '{tiny_project}'; {remedy} in '{yml}'"
    else:
        yml.write_text(yml.read_text().replace('["macros"]', "[]"))
        why = f"'{yml}' lists no macro folder (macro-paths is empty), where dbt would find a "
        why += f"temporary macro: {remedy}"

    done = run_cli(command, "model.tiny.stg_items", *project_options(tiny_project))

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout) == {"success": False, "stdout": "", "stderr": why}
    assert [p.name for p in shared.iterdir()] == ["common.sql"]
    assert not (tiny_project / "macros").is_dir() or (tiny_project / "macros").is_symlink()


@pytest.mark.dbt
def test_a_macro_folder_listed_beside_a_shared_one_takes_the_macros(tiny_project, tmp_path):
    # What the refusal above tells to do works: the shared folder stays listed for dbt, and the
    # program's macros go into the folder of the project's own.
    shared = tmp_path / "shared_macros"
    shared.mkdir()
    (tiny_project / "macros").symlink_to(shared)
    yml = tiny_project / "dbt_project.yml"
    yml.write_text(yml.read_text().replace('["macros"]', '["macros", "kestrovan_macros"]'))
    seeded = run_cli("dbt", *project_options(tiny_project), "seed")
    assert one_json_line(seeded.stdout)["success"] is True, seeded.stdout

    done = run_cli("preview", "model.tiny.stg_items", *project_options(tiny_project))

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    assert one_json_line(done.stdout)["success"] is True, done.stdout
    assert list(shared.iterdir()) == []
    assert list((tiny_project / "kestrovan_macros").iterdir()) == []
