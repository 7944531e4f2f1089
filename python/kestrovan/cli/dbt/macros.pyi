from __future__ import annotations
import typing

__all__: list[str] = ["generate_and_execute_macro", "jinja_raw"]

def generate_and_execute_macro(
    proj: typing.Any,
    macro_name_prefix: str,
    macro_file_prefix: str,
    macro_template: str,
    macro_contents: str,
    save_path: typing.Any = None,
    save_file_prefix: typing.Any = None,
    save_file_suffix: typing.Any = None,
    write_json: bool = False,
    macro_args: typing.Any = None,
    dbt_cache: bool = False,
) -> tuple[typing.Any, typing.Any]: ...
def jinja_raw(sql: str) -> str: ...
