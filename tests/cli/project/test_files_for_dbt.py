"""The files dbt reads and writes, looked at before it runs: a pipe or device it would read or write
(also its log, or the log folder it will use when that cannot be used), or a file it reads whole
over the limit of its kind, is refused naming it before dbt starts; what dbt never opens is left
alone, and a read-only project whose target and log folders are elsewhere runs."""

import os
import shutil

import pytest

from tests.bad_files import (
    ARTIFACT_LIMIT,
    TEXT_LIMIT,
    YAML_LIMIT,
    failed_run,
    kestrovan,
    put_in_place,
    put_odd_entry,
    refusal,
)
from tests.helpers import DBT14_BIN, FIXTURES, one_json_line, project_options


@pytest.fixture
def shop(seeded_copy):
    return seeded_copy


# Where dbt reads (source files, its state, the files beside the project) or writes (the SQL of a
# node, its log, also where DBT_LOG_PATH puts it), and the environment of the run.
DBT_USES = {
    "schema YAML": ("models/marts/schema.yml", None),
    "seed": ("seeds/raw_orders.csv", None),
    "macro": ("macros/stray.sql", None),
    "partial parse": ("target/partial_parse.msgpack", None),
    ".dbtignore": (".dbtignore", None),
    "compiled SQL": ("target/compiled/shop/models/marts/orders.sql", None),
    "run SQL": ("target/run/shop/models/marts/orders.sql", None),
    "log": ("logs/dbt.log", None),
    "configured log": ("elsewhere/dbt.log", {"DBT_LOG_PATH": "elsewhere"}),
}


LONG_NAME = "/tmp/" + "n" * 5000

# A log folder that dbt cannot make or write into, and what is said of it.
UNUSABLE_LOG_FOLDERS = {
    "below a device": ("/dev/null/x", "'/dev/null' is not a folder"),
    "a file of /proc": ("/proc/self/status", "it is not a folder"),
    "a name too long": (LONG_NAME, "File name too long"),
}


@pytest.mark.parametrize("mode", ["--force-terminal", "--no-force-terminal"])
@pytest.mark.parametrize("place", UNUSABLE_LOG_FOLDERS)
def test_an_unusable_log_folder_is_named_before_dbt_runs(tmp_path, place, mode):
    # dbt run as a child failed there without a word: nothing on either of its streams.
    folder, why = UNUSABLE_LOG_FOLDERS[place]
    project = shutil.copytree(FIXTURES / "tiny", tmp_path / "tiny")
    done = kestrovan("dbt", *project_options(project), mode, "run", "--log-path", folder)

    said = failed_run(done)

    assert said == f"'{folder}' cannot hold dbt's log: {why}"


@pytest.mark.parametrize("mode", ["--force-terminal", "--no-force-terminal"])
def test_a_log_folder_that_links_to_nothing_is_named_before_dbt_runs(tmp_path, mode):
    # dbt cannot make its log folder through the link: in-process it said "[Errno 17] File
    # exists", as a child nothing at all. One sentence for both.
    project = shutil.copytree(FIXTURES / "tiny", tmp_path / "tiny")
    outside = tmp_path / "outside"
    outside.mkdir()
    logs = put_odd_entry(project / "logs", "a link to nothing", outside)

    said = failed_run(kestrovan("dbt", *project_options(project), mode, "parse"))

    assert said == (
        f"'{logs}' cannot hold dbt's log: it is a symbolic link to '{outside / 'logs.gone'}', "
        "which does not exist"
    )
    assert list(outside.iterdir()) == []


@pytest.mark.parametrize(
    "kind, why",
    [
        (
            "a link to nothing",
            "it is a symbolic link to '{outside}/target.gone', which does not exist",
        ),
        ("a file", "it is not a folder"),
        ("a pipe", "it is not a folder"),
    ],
)
def test_a_target_folder_that_cannot_be_one_is_named_before_dbt_runs(tmp_path, kind, why):
    project = shutil.copytree(FIXTURES / "tiny", tmp_path / "tiny")
    outside = tmp_path / "outside"
    outside.mkdir()
    target = put_odd_entry(project / "target", kind, outside)

    said = failed_run(kestrovan("parse", *project_options(project)))

    assert said == f"'{target}' cannot hold dbt's artifacts: " + why.format(outside=outside)
    assert list(outside.iterdir()) == []


# Where dbt keeps its log, by its own order: --log-path, DBT_LOG_PATH, "log-path" in
# dbt_project.yml, "logs" in the project; an empty variable or key counts as none. Each case: the
# log-path, DBT_LOG_PATH and --log-path given (None: not given), and the folder dbt uses. The
# project's own "logs" is a file, so a run that checked it while dbt logs elsewhere is refused.
USABLE = "elsewhere"
UNUSABLE = "/dev/null/x"
LOG_ORDER = {
    "logs in the project": (None, None, None, "logs"),
    "log-path": (USABLE, None, None, USABLE),
    "log-path over logs": (UNUSABLE, None, None, UNUSABLE),
    "DBT_LOG_PATH over log-path": (UNUSABLE, USABLE, None, USABLE),
    "--log-path over DBT_LOG_PATH": (None, UNUSABLE, USABLE, USABLE),
    "an empty DBT_LOG_PATH is none": (USABLE, "", None, USABLE),
    "an empty log-path is none": ("", None, None, "logs"),
}


@pytest.mark.dbt
@pytest.mark.parametrize("version", ["1.8", "1.4"])
@pytest.mark.parametrize("case", LOG_ORDER)
def test_the_log_folder_checked_is_the_one_dbt_uses(tmp_path, monkeypatch, case, version):
    yml_value, env_value, option_value, used = LOG_ORDER[case]
    env = {} if env_value is None else {"DBT_LOG_PATH": env_value}
    monkeypatch.delenv("DBT_LOG_PATH", raising=False)
    if version == "1.4":
        if not (DBT14_BIN / "dbt").exists():
            pytest.skip("the dbt 1.4 environment is missing")
        env["PATH"] = os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])
    project = shutil.copytree(FIXTURES / "tiny", tmp_path / "tiny")
    (project / "logs").write_text("not a folder\n")
    if yml_value is not None:
        with open(project / "dbt_project.yml", "a") as yml:
            yml.write(f'log-path: "{yml_value}"\n')
    option = [] if option_value is None else ["--log-path", option_value]

    done = kestrovan("dbt", *project_options(project, version=version), "parse", *option, env=env)

    if used == USABLE:
        result = one_json_line(done.stdout)
        assert result["success"] is True, result
        assert (project / USABLE / "dbt.log").is_file()
    elif used == UNUSABLE:
        assert (
            failed_run(done) == f"'{UNUSABLE}' cannot hold dbt's log: '/dev/null' is not a folder"
        )
    else:
        assert failed_run(done) == f"'{project / 'logs'}' cannot hold dbt's log: it is not a folder"


@pytest.mark.dbt
@pytest.mark.parametrize("version", ["1.8", "1.4"])
def test_an_empty_log_path_option_is_read_as_dbt_reads_it(read_only_project, version):
    # From dbt 1.5 an empty --log-path is the folder dbt runs in, the project's own, whatever
    # DBT_LOG_PATH says; dbt 1.4 fails on it by itself, before it writes any log.
    project, outside = read_only_project
    env = {"DBT_PROFILES_DIR": str(outside), "DBT_LOG_PATH": str(outside / "logs")}
    if version == "1.4":
        if not (DBT14_BIN / "dbt").exists():
            pytest.skip("the dbt 1.4 environment is missing")
        env["PATH"] = os.pathsep.join([str(DBT14_BIN), os.environ["PATH"]])
    options = project_options(project, version=version, target=outside / "target")

    done = kestrovan("dbt", *options, "parse", "--log-path", "", env=env)

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert result["success"] is False
    if version == "1.8":
        assert result == {
            "success": False,
            "stdout": "",
            "stderr": f"'{project}' cannot hold dbt's log: Read-only file system",
        }
    else:
        assert "No such file or directory: ''" in result["stdout"]
    assert not (outside / "logs").exists()


# The sub-commands that write nothing into the project, one after the other on the same project.
READ_ONLY_RUNS = [
    ("dbt", "build"),
    ("parse",),
    ("compile", "model.tiny.expensive_items"),
    ("docs-generate",),
    ("lineage", "model.tiny.expensive_items"),
    ("dbt", "--no-force-terminal", "ls"),
]


@pytest.mark.dbt
def test_a_read_only_project_whose_target_and_log_are_elsewhere_runs(read_only_project):
    project, outside = read_only_project
    env = {"DBT_PROFILES_DIR": str(outside), "DBT_LOG_PATH": str(outside / "logs")}
    options = project_options(project, target=outside / "target")
    for command, *rest in READ_ONLY_RUNS:
        if command == "dbt":
            done = kestrovan(command, *options, *rest, env=env)
        else:
            done = kestrovan(command, *rest, *options, env=env)
        result = one_json_line(done.stdout)
        assert result["success"] is True, (command, *rest, result)
    assert (outside / "logs" / "dbt.log").is_file()
    assert (outside / "target" / "catalog.json").is_file()


@pytest.mark.parametrize("kind", ["pipe", "device"])
@pytest.mark.parametrize("place", DBT_USES)
def test_dbt_is_not_started_on_a_pipe_or_device_it_would_read_or_write(shop, place, kind):
    # dbt would wait for a reader or writer forever (a worker thread blocked in open() of a pipe),
    # or read /dev/zero until memory runs out.
    relative, env = DBT_USES[place]
    path = shop / relative
    put_in_place(path, kind, None)
    before = (shop / "target" / "manifest.json").read_bytes()

    assert failed_run(kestrovan("parse", *project_options(shop), env=env)) == refusal(
        path, kind, None
    )
    assert (shop / "target" / "manifest.json").read_bytes() == before


# A file dbt reads whole, over the limit of the program's own reader for its kind: a sparse file
# (or one of /proc, which tells no size and never ends) would end in dbt's MemoryError, unnamed.
OVERSIZED = {
    "model": ("models/marts/big.sql", TEXT_LIMIT, "huge"),
    "model from /proc": ("models/marts/endless.sql", TEXT_LIMIT, "endless"),
    "schema YAML": ("models/marts/schema.yml", YAML_LIMIT, "huge"),
    "macro": ("macros/big.sql", TEXT_LIMIT, "huge"),
    "packages.yml": ("packages.yml", YAML_LIMIT, "huge"),
    ".dbtignore": (".dbtignore", TEXT_LIMIT, "huge"),
    "deferral manifest": ("state/manifest.json", ARTIFACT_LIMIT, "huge"),
}


@pytest.mark.parametrize("place", OVERSIZED)
def test_a_file_dbt_reads_whole_over_its_limit_is_refused_before_dbt_runs(shop, place):
    relative, limit, kind = OVERSIZED[place]
    if kind == "endless" and not os.access("/proc/self/pagemap", os.R_OK):
        pytest.skip("/proc/self/pagemap cannot be read here")
    path = shop / relative
    put_in_place(path, kind, limit)
    before = (shop / "target" / "manifest.json").read_bytes()
    if place == "deferral manifest":
        done = kestrovan(
            "compile",
            "model.shop.orders",
            "--deferral-target-dir",
            str(path.parent),
            *project_options(shop),
        )
    else:
        done = kestrovan("parse", *project_options(shop))

    assert failed_run(done) == refusal(path, kind, limit)
    assert (shop / "target" / "manifest.json").read_bytes() == before


def test_a_seed_larger_than_the_text_limit_is_left_to_dbt(shop):
    # Seeds can be large by design; dbt's parse does not read a large one whole.
    put_in_place(shop / "seeds" / "raw_big.csv", "huge", TEXT_LIMIT)
    result = one_json_line(kestrovan("parse", *project_options(shop)).stdout)
    assert result["success"] is True, result


def test_validate_with_compiled_sql_from_proc_names_the_file(shop):
    # dbt would write the node's SQL into /proc/self/pagemap and fail with a bare
    # "[Errno 22] Invalid argument".
    if not os.access("/proc/self/pagemap", os.R_OK):
        pytest.skip("/proc/self/pagemap cannot be read here")
    path = shop / "target" / "compiled" / "shop" / "models" / "marts" / "orders.sql"
    put_in_place(path, "endless", None)

    said = failed_run(kestrovan("validate", "model.shop.orders", *project_options(shop)))

    assert said == refusal(path, "endless", TEXT_LIMIT)


def test_a_pipe_that_dbt_never_opens_is_left_alone(shop):
    os.mkfifo(shop / "models" / "notes.txt")
    result = one_json_line(kestrovan("parse", *project_options(shop)).stdout)
    assert result["success"] is True, result


def test_links_that_loop_or_lead_nowhere_do_not_stop_the_check(shop):
    # The check walks the folders dbt reads and writes: a linked folder is not entered, a link to
    # nothing names no file.
    compiled = shop / "target" / "compiled" / "shop"
    (compiled / "loop").symlink_to(compiled, target_is_directory=True)
    run = shop / "target" / "run" / "shop"
    run.mkdir(parents=True, exist_ok=True)
    (run / "gone.sql").symlink_to(shop / "nowhere.sql")
    (shop / "logs").mkdir(exist_ok=True)
    (shop / "logs" / "old.log").symlink_to(shop / "logs" / "old.log")
    result = one_json_line(kestrovan("compile", "model.shop.orders", *project_options(shop)).stdout)
    assert result["success"] is True, result
