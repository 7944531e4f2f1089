from __future__ import annotations
import os
import typing

__all__: list[str] = ["modify_yaml"]

def modify_yaml(yaml_file_path: str | os.PathLike[str], modifications_data: str | None) -> None: ...
