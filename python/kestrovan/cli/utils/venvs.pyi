from __future__ import annotations
import typing

__all__: list[str] = ["create_venv_and_run"]

def create_venv_and_run(func: typing.Any) -> typing.Any: ...
