"""parse, compile, docs-generate and get on real dbt-duckdb projects, run as
`python -m kestrovan`."""

import json
import os
import shutil
import subprocess

import pytest

from tests.helpers import (
    DBT14_BIN,
    EXAMPLES,
    FIXTURES,
    VENV_BIN,
    cli_env,
    copy_project,
    one_json_line,
    project_options,
    run_cli,
    snapshot_files,
)


@pytest.fixture
def shop(tmp_path):
    return copy_project(EXAMPLES / "shop", tmp_path)


@pytest.mark.dbt
def test_parse_writes_the_manifest_and_prints_dbt_output_inside_one_line(shop):
    done = run_cli("parse", *project_options(shop))
    assert done.returncode == 0, done.stderr
    result = one_json_line(done.stdout)
    assert list(result) == ["success", "stdout", "stderr"]
    assert result["success"] is True
    assert "Running with dbt" in result["stdout"]
    assert (shop / "target" / "manifest.json").is_file()


@pytest.mark.dbt
def test_docs_generate_writes_the_catalog(shop):
    # The catalog describes what is in the warehouse: load the seeds first.
    seeded = subprocess.run(
        [str(VENV_BIN / "dbt"), "seed", "--profiles-dir", str(shop)],
        cwd=shop,
        env=cli_env(),
        capture_output=True,
    )
    assert seeded.returncode == 0, seeded.stdout
    done = run_cli("docs-generate", *project_options(shop))
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    catalog = json.loads((shop / "target" / "catalog.json").read_text())
    assert not catalog.get("errors")
    assert len(catalog["sources"]) == 2
    assert "seed.shop.raw_customers" in catalog["nodes"]


@pytest.mark.dbt
def test_relative_target_dir_lands_in_the_working_directory(shop, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    done = run_cli("parse", *project_options(shop, target="out"), cwd=work)
    assert done.returncode == 0, done.stderr
    assert (work / "out" / "manifest.json").is_file()
    assert not (shop / "out").exists()


@pytest.mark.dbt
def test_target_directories_with_a_tilde_are_in_the_home_folder(shop, tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    env = {"HOME": str(home)}
    done = run_cli("parse", *project_options(shop, target="~/state"), cwd=work, env=env)
    assert done.returncode == 0, done.stderr
    assert (home / "state" / "manifest.json").is_file()
    done = run_cli(
        "compile",
        "model.shop.customers",
        *project_options(shop, target="~/out"),
        "--deferral-target-dir",
        "~/state",
        cwd=work,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert (home / "out" / "compiled" / "shop" / "models" / "marts" / "customers.sql").is_file()
    # Never a folder named "~" where the program ran.
    assert os.listdir(work) == []
    assert not list(shop.glob("**/~"))


def compiled(project, name, folder="marts"):
    return project / "target" / "compiled" / "shop" / "models" / folder / f"{name}.sql"


@pytest.mark.dbt
def test_compile_one_node_compiles_it_alone(shop):
    done = run_cli(
        "compile", "model.shop.customers", *project_options(shop), "--predecessor-depth", "1"
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert compiled(shop, "customers").is_file()
    assert not compiled(shop, "stg_orders", "staging").exists()


@pytest.mark.dbt
def test_compile_several_nodes_widens_the_selection_by_depth(shop):
    done = run_cli(
        "compile",
        "model.shop.customers",
        "model.shop.orders",
        *project_options(shop),
        "--predecessor-depth",
        "1",
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert compiled(shop, "customers").is_file() and compiled(shop, "orders").is_file()
    assert compiled(shop, "stg_orders", "staging").is_file()
    assert not compiled(shop, "order_events").exists()


@pytest.mark.dbt
def test_compile_with_deferral_target(shop, tmp_path):
    state = tmp_path / "state"
    assert run_cli("parse", *project_options(shop, target=state)).returncode == 0
    done = run_cli(
        "compile",
        "model.shop.customers",
        *project_options(shop),
        "--deferral-target-dir",
        str(state),
    )
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout)["success"] is True
    assert compiled(shop, "customers").is_file()


@pytest.mark.parametrize(
    "words, expected",
    [
        (["version"], {"success": True, "stdout": "1.7", "stderr": ""}),
        (["dialect"], {"success": True, "stdout": "duckdb", "stderr": ""}),
        (["Dialect"], {"success": False, "stdout": "", "stderr": "Unknown key Dialect"}),
        (["version", "dialect"], {"success": True, "stdout": "1.7", "stderr": ""}),
    ],
)
def test_get(shop, words, expected):
    done = run_cli("get", *words, *project_options(shop, version="1.7"))
    assert done.returncode == 0, done.stderr
    assert one_json_line(done.stdout) == expected


def test_get_without_a_key_fails_with_status_1(shop):
    done = run_cli("get", *project_options(shop))
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"IndexError" in done.stderr


@pytest.mark.dbt
def test_failed_dbt_run_is_reported_not_raised(shop):
    (shop / "models" / "marts" / "broken.yml").write_text("version: 2\nmodels: [unclosed\n")
    done = run_cli("parse", *project_options(shop))
    assert done.returncode == 0
    result = one_json_line(done.stdout)
    assert result["success"] is False
    assert "broken.yml" in result["stdout"] + result["stderr"]


@pytest.mark.parametrize(
    "breakage, args, message",
    [
        ("missing project", ["parse"], b"Project path do not exist: "),
        # (A manifest that is not whole JSON is built again; one wrong inside is refused.)
        (
            "corrupt manifest",
            ["compile", "model.shop.customers", "model.shop.orders"],
            b"ValueError: Could not read dbt manifest",
        ),
        (
            "broken profiles",
            ["compile", "model.shop.customers", "model.shop.orders"],
            b"manifest.json",
        ),
        ("no profiles anywhere", ["parse"], b"Could not find profiles.yml file"),
    ],
)
def test_bad_input_exits_1_and_leaves_the_project_untouched(
    shop, tmp_path, breakage, args, message
):
    env = {"HOME": str(tmp_path / "home")}
    project = shop
    if breakage == "missing project":
        project = tmp_path / "nowhere"
    elif breakage == "corrupt manifest":
        (shop / "target").mkdir()
        (shop / "target" / "manifest.json").write_text('{"nodes": []}')
    elif breakage == "broken profiles":
        (shop / "profiles.yml").write_text("shop:\n  target: dev\n  outputs: [unclosed\n")
    elif breakage == "no profiles anywhere":
        (shop / "profiles.yml").unlink()
    before = snapshot_files(shop)
    if breakage == "missing project":
        env["DBT_PROFILES_DIR"] = str(shop)
    done = run_cli(*args, *project_options(project), env=env)
    assert done.returncode == 1, done.stdout
    assert done.stdout == b""
    assert message in done.stderr, done.stderr.decode()
    assert snapshot_files(shop) == before


@pytest.mark.skipif(not (DBT14_BIN / "dbt").exists(), reason="the dbt 1.4 environment is missing")
@pytest.mark.dbt
def test_parse_before_dbt_1_5_runs_the_dbt_child_process(shop):
    path = os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])
    done = run_cli("parse", *project_options(shop, version="1.4"), env={"PATH": path})
    assert done.returncode == 0, done.stderr
    result = one_json_line(done.stdout)
    assert result["success"] is True, result
    assert "Running with dbt=1.4" in result["stdout"]
    assert (shop / "target" / "manifest.json").is_file()


@pytest.mark.dbt
def test_failing_dbt_test_in_a_child_process_is_a_failed_run(tmp_path, monkeypatch):
    from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
    from kestrovan.cli.project import DBTProject

    monkeypatch.setenv("PATH", os.pathsep.join([str(VENV_BIN), os.environ["PATH"]]))
    root = copy_project(FIXTURES / "failing_test", tmp_path)
    project = DBTProject(
        dbt_root_path=str(root), dialect=DBTDialect.DUCKDB, version=DBTVersion.v1_8
    )
    out, err, success = project.run_dbt_command(["build"], force_terminal=True)
    assert "no_id_one" in out
    assert success is False
    assert shutil.which("dbt")
