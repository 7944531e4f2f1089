from __future__ import annotations
import typing

__all__: list[str] = ["fix_multiline_df_cells", "generate_html_table"]

def fix_multiline_df_cells(df: typing.Any, html: bool = False) -> None: ...
def generate_html_table(df: typing.Any, index: bool = False) -> str: ...
