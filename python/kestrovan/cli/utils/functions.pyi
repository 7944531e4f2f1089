from __future__ import annotations
import collections.abc
import os
import subprocess
import typing

__all__: list[str] = ["capture_output", "suppress_stdout"]

class _FunctionWrapper:
    def __call__(self, *args, **kwargs) -> typing.Any: ...
    def __get__(self, instance: typing.Any, owner: typing.Any = None) -> typing.Any: ...

class _WorkerFailure(Exception):
    pass

class _PoolWorker:
    def __call__(self, *args) -> typing.Any: ...
    def __getstate__(self) -> tuple[typing.Any, typing.Any]: ...
    def __setstate__(self, arg0: tuple) -> None: ...

class suppress_stdout:
    def __enter__(self) -> None: ...
    def __exit__(self, *args) -> bool: ...
    def __init__(self) -> None: ...

def _run_child(
    args: collections.abc.Sequence[str | os.PathLike[str]],
    *,
    cwd: str | os.PathLike[str] | None = None,
    env: collections.abc.Mapping[str, str] | None = None,
    capture_output: bool = False,
    stdout: int | None = None,
    stderr: int | None = None,
    text: bool = False,
    encoding: str | None = None,
    errors: str | None = None,
) -> subprocess.CompletedProcess[typing.Any]: ...
def capture_output(
    func: collections.abc.Callable[..., typing.Any],
) -> collections.abc.Callable[..., tuple[typing.Any, ...]]: ...
