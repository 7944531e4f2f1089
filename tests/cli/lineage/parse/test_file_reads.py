"""A file that a model names (`read_csv('…')`) is never opened: its columns are those the
warehouse built, without parents, and the model's other columns keep theirs."""

import json
import os
import shutil

import pytest

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import open_built
from tests.cli.lineage.projects import files_named as fn
from tests.helpers import one_json_line, project_options, run_cli


@pytest.mark.parametrize("model", sorted(fn.EXPECTED))
def test_a_file_read_by_a_model_gives_no_parents_and_takes_none_away(files_named_root, model):
    col, _, errors, _ = get_lineage(open_built(files_named_root), [fn.P + model], 0, 0)
    expected = fn.EXPECTED[model]
    assert fn.links_of_model(col, model) == fn.expand(expected)
    # Every column of the table DuckDB built is a node, and only those.
    assert set(expected) == fn.table_columns(files_named_root, model)
    assert fn.columns_of(col, model) == set(expected)
    assert fn.records_of(errors, model) == []


def test_no_file_a_model_names_is_opened(files_named_root, tmp_path):
    # Opening a FIFO for reading waits for a writer that never comes: the run would never end.
    root = shutil.copytree(files_named_root, tmp_path / "project")
    (root / "data" / "regions.csv").unlink()
    os.mkfifo(root / "data" / "regions.csv")
    outside = tmp_path / "outside" / "notes.csv"
    outside.parent.mkdir()
    os.mkfifo(outside)
    compiled = root / "target" / "compiled" / "lineage_files_named" / "models" / "file_alone.sql"
    compiled.write_text(f"select * from read_csv('{outside}')\n")

    models = [fn.P + "file_joined", fn.P + "file_alone"]
    done = run_cli("lineage", *models, *project_options(root), cwd=root, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    answer = one_json_line(done.stdout)["stdout"]
    col = answer["lineage"]
    assert fn.links_of_model(col, "file_joined") == fn.expand(fn.EXPECTED["file_joined"])
    assert fn.columns_of(col, "file_alone") == {"id", "region"}
    assert [e for e in answer["errors"] if e["node_id"].startswith(fn.P)] == []
    assert str(outside) not in json.dumps(answer)
