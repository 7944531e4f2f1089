from __future__ import annotations
import kestrovan.cli.project

__all__: list[str] = ["delete_schema"]

def delete_schema(
    proj: kestrovan.cli.project.DBTProject, schema: str, dry_run: bool = False
) -> tuple[str, str, bool]: ...
