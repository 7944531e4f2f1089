from __future__ import annotations
import collections.abc
import typing

__all__: list[str] = ["create_venv_and_run"]

def create_venv_and_run(
    func: collections.abc.Callable[..., typing.Any],
) -> collections.abc.Callable[..., typing.Any]: ...
