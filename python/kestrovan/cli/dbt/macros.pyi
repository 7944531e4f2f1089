from __future__ import annotations
import kestrovan.cli.project
import typing

__all__: list[str] = ["generate_and_execute_macro", "jinja_raw"]

def generate_and_execute_macro(
    proj: kestrovan.cli.project.DBTProject,
    macro_name_prefix: str,
    macro_file_prefix: str,
    macro_template: str,
    macro_contents: str,
    save_path: str | None = None,
    save_file_prefix: str | None = None,
    save_file_suffix: str | None = None,
    write_json: bool = False,
    macro_args: str | None = None,
    dbt_cache: bool = False,
) -> tuple[str, str | None]: ...
def jinja_raw(sql: str) -> str: ...
