from __future__ import annotations
import typing

__all__: list[str] = ["get_text_after", "indent_sql"]

def get_text_after(string: str, text: str) -> str: ...
def indent_sql(sql: str | None) -> str | None: ...
