from __future__ import annotations
import typing

__all__: list[str] = ["modify_yaml"]

def modify_yaml(yaml_file_path: typing.Any, modifications_data: typing.Any) -> None: ...
