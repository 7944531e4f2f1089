"""The module's Python interface to the macro runner: the options that reach dbt and the one
that does not."""

from kestrovan.cli.dbt.macros import generate_and_execute_macro
from kestrovan.cli.dbt.templates import BASIC_MACRO_TEMPLATE
from tests.cli.preview.warehouse_projects import StandInProject


def test_write_json_and_cache_pass_through_and_macro_args_do_not(tmp_path):
    project = StandInProject(tmp_path / "p", "postgres")
    generate_and_execute_macro(
        project,
        "m",
        "m",
        BASIC_MACRO_TEMPLATE,
        "select 1",
        write_json=True,
        macro_args="{x: 1}",
        dbt_cache=True,
    )
    [run] = project.runs
    assert (run.write_json, run.dbt_cache) == (True, True)
    assert len(run.command) == 2
