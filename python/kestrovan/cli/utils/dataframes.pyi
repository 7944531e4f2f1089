from __future__ import annotations
import pandas

__all__: list[str] = ["fix_multiline_df_cells", "generate_html_table"]

def fix_multiline_df_cells(df: pandas.DataFrame, html: bool = False) -> None: ...
def generate_html_table(df: pandas.DataFrame, index: bool = False) -> str: ...
