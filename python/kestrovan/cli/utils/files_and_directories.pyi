from __future__ import annotations
import collections.abc
import os
import typing

__all__: list[str] = [
    "adjust_path",
    "cd",
    "escape_path_for_os",
    "load_orjson",
    "preserve_directory_state",
    "preserve_file_state",
    "save_orjson",
]

class cd:
    def __enter__(self) -> None: ...
    def __exit__(self, *args) -> bool: ...
    def __init__(self, newdir: str | os.PathLike[str]) -> None: ...

def adjust_path(path: str) -> str: ...
def escape_path_for_os(path: str) -> str: ...
def load_orjson(path: str | os.PathLike[str]) -> typing.Any: ...
def preserve_directory_state(
    source_dir: str | os.PathLike[str],
) -> collections.abc.Callable[
    [collections.abc.Callable[..., typing.Any]], collections.abc.Callable[..., typing.Any]
]: ...
def preserve_file_state(
    file_path: str | os.PathLike[str],
) -> collections.abc.Callable[
    [collections.abc.Callable[..., typing.Any]], collections.abc.Callable[..., typing.Any]
]: ...
def save_orjson(path: str | os.PathLike[str], contents: typing.Any) -> None: ...
