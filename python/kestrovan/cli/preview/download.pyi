from __future__ import annotations
import kestrovan.cli.project
import pandas
import typing

__all__: list[str] = ["download"]

def download(
    proj: kestrovan.cli.project.DBTProject,
    source_ids: list[str] | None = None,
    limit: int | None = None,
    max_sampling_percent: typing.SupportsFloat | typing.SupportsIndex = 0.2,
) -> tuple[list[pandas.DataFrame], list[tuple[str, str, str]]]: ...
