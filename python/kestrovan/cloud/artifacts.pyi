from __future__ import annotations
import kestrovan.cli.project
import typing

__all__: list[str] = ["get_artifacts", "save_artifacts"]

def get_artifacts(
    token: str, org: str, target_filepath: str, artifact_id: str | None = None, unzip: bool = True
) -> str: ...
def save_artifacts(
    org: str, ref: str, token: str, dbt_project: kestrovan.cli.project.DBTProject
) -> typing.Any: ...
