from __future__ import annotations
import typing

__all__: list[str] = ["download"]

def download(
    proj: typing.Any,
    source_ids: typing.Any = None,
    limit: typing.Any = None,
    max_sampling_percent: typing.SupportsFloat | typing.SupportsIndex = 0.2,
) -> tuple: ...
