"""Print the column lineage around one model of a built dbt project (DuckDB, dbt 1.8)."""

import sys

from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.project import DBTProject


def column_links(project_dir: str, model: str) -> list[str]:
    """One line per column link: "upstream column -> downstream column [kinds]"."""
    # Reads manifest.json and catalog.json from the project's target folder (dbt writes them
    # first when they are missing).
    project = DBTProject(
        dbt_root_path=project_dir,
        dialect=DBTDialect.DUCKDB,
        version=DBTVersion.v1_8,
        manifest_req=True,
        catalog_req=True,
    )
    lineage, _table_lineage, problems, _file_paths = get_lineage(project, [model])
    for problem in problems:
        print(f"{problem.node_id}: {problem.type}: {problem.msg}", file=sys.stderr)
    return sorted(
        f"{link['source']} -> {link['target']} {sorted(link['ntype'])}" for link in lineage["links"]
    )


if __name__ == "__main__":
    for line in column_links(sys.argv[1], "model.shop.customers"):
        print(line)
