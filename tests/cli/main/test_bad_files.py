"""Files that the program or dbt cannot read or write: a pipe, a device, a huge or endless file in
place of an artifact, a project or profiles file, a schema YAML file, the event file, a file that
dbt reads whole or one it writes (compiled SQL, its log) is refused at once, naming it; running
out of memory is named; and a file that is wrong inside is named with what is wrong. Every run is
a child process under a time limit (a hang fails the test) and a memory limit."""

import base64
import json
import os
import resource
import shutil
import subprocess
import sys

import pytest

from tests.dbt_runs import starts_dbt
from tests.helpers import (
    EXAMPLES,
    FIXTURES,
    VENV_BIN,
    cli_env,
    one_json_line,
    project_options,
    run_program,
)

MiB = 1 << 20
YAML_LIMIT = 16 * MiB
ARTIFACT_LIMIT = 2048 * MiB
TEXT_LIMIT = 64 * MiB
EDIT = base64.b64encode(json.dumps({"modelName": "orders", "changes": {}}).encode()).decode()


def limited_memory():
    # Whatever goes wrong, a child never takes the machine's memory.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def run(args, env=None, timeout=120, memory=limited_memory):
    return run_program(args, env=cli_env(env), timeout=timeout, preexec=memory)


def kestrovan(*args, env=None):
    return run([sys.executable, "-m", "kestrovan", *args], env=env)


def python(code, *args, env=None, memory=limited_memory):
    return run([sys.executable, "-c", code, *args], env=env, memory=memory)


@pytest.fixture(scope="module")
@starts_dbt
def built_shop(tmp_path_factory):
    """The example project with its seeds loaded and its manifest, catalog and run results."""
    shop = tmp_path_factory.mktemp("built") / "shop"
    shutil.copytree(
        EXAMPLES / "shop", shop, ignore=shutil.ignore_patterns("target", "logs", "*.duckdb*")
    )
    seeded = subprocess.run(
        [str(VENV_BIN / "dbt"), "seed", "--profiles-dir", str(shop)],
        cwd=shop,
        env=cli_env(),
        capture_output=True,
        timeout=300,
    )
    assert seeded.returncode == 0, seeded.stdout
    done = kestrovan("docs-generate", *project_options(shop))
    assert done.returncode == 0 and one_json_line(done.stdout)["success"], done.stdout
    return shop


@pytest.fixture
def shop(built_shop, tmp_path):
    return shutil.copytree(built_shop, tmp_path / "shop", symlinks=True)


def escaped(done):
    """The error line of a run whose error escaped: status 1, nothing on standard output."""
    assert (done.returncode, done.stdout) == (1, b""), done.stderr.decode()[-3000:]
    return done.stderr.decode().splitlines()[-1]


def failed_run(done):
    """The message of a printed failure: status 0, one line, "success" false."""
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    result = one_json_line(done.stdout)
    assert (result["success"], result["stdout"]) == (False, ""), result
    return result["stderr"]


# --- what is not a regular file of bounded size ---------------------------------------------------


def put_in_place(path, kind, limit):
    if path.exists() or path.is_symlink():
        path.unlink()
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "pipe":
        os.mkfifo(path)
    elif kind == "device":
        path.symlink_to("/dev/zero")
    elif kind == "huge":
        # Sparse: over the limit without taking the room.
        with open(path, "wb") as handle:
            handle.truncate(limit + 1)
    else:
        # A regular file that tells no size and never ends: only the count while reading stops it.
        path.symlink_to("/proc/self/pagemap")


def refusal(path, kind, limit):
    if kind == "pipe":
        return f"'{path}' is not a regular file: it is a pipe"
    if kind == "device":
        return f"'{path}' is not a regular file: it is a character device"
    return f"'{path}' is larger than {limit} bytes"


GET_RUN_RESULTS = (
    "import sys; from kestrovan.cli.project import DBTProject; "
    "DBTProject(dbt_root_path=sys.argv[1], dialect='duckdb', version='1.8')"
    ".get_run_results()"
)
FROM_ENV = "from kestrovan.cli.ci.github_models import GithubEvent; GithubEvent.from_env()"

# Where the file stands, its size limit, how the run is started and how its error surfaces.
PLACES = {
    "manifest.json": (
        "target/manifest.json",
        ARTIFACT_LIMIT,
        lambda shop, path: kestrovan("lineage", "model.shop.customers", *project_options(shop)),
        escaped,
    ),
    "catalog.json": (
        "target/catalog.json",
        ARTIFACT_LIMIT,
        lambda shop, path: kestrovan("lineage", "model.shop.customers", *project_options(shop)),
        escaped,
    ),
    "run_results.json": (
        "target/run_results.json",
        ARTIFACT_LIMIT,
        lambda shop, path: python(GET_RUN_RESULTS, str(shop)),
        escaped,
    ),
    "compiled SQL": (
        "target/compiled/shop/models/marts/customers.sql",
        TEXT_LIMIT,
        lambda shop, path: kestrovan("lineage", "model.shop.customers", *project_options(shop)),
        failed_run,
    ),
    "dbt_project.yml": (
        "dbt_project.yml",
        YAML_LIMIT,
        lambda shop, path: kestrovan("parse", *project_options(shop)),
        escaped,
    ),
    "profiles.yml": (
        "profiles.yml",
        YAML_LIMIT,
        lambda shop, path: kestrovan("parse", *project_options(shop)),
        failed_run,
    ),
    "--yaml-file-path": (
        "models/marts/schema.yml",
        YAML_LIMIT,
        lambda shop, path: kestrovan("write-yaml", "--yaml-file-path", str(path), "--data", EDIT),
        escaped,
    ),
    "event file": (
        "event.json",
        TEXT_LIMIT,
        lambda shop, path: python(FROM_ENV, env={"GITHUB_EVENT_PATH": str(path)}),
        escaped,
    ),
}
KINDS = ["pipe", "device", "huge", "endless"]
# Reading a whole artifact's limit from /proc takes long: the count while reading is shown on the
# smaller limits.
CASES = [
    (place, kind)
    for place in PLACES
    for kind in KINDS
    if not (kind == "endless" and PLACES[place][1] == ARTIFACT_LIMIT)
]


@pytest.mark.parametrize("place, kind", CASES)
def test_what_is_no_regular_file_of_bounded_size_is_refused_at_once_naming_it(shop, place, kind):
    relative, limit, start, outcome = PLACES[place]
    path = shop / relative
    if kind == "endless" and not os.access("/proc/self/pagemap", os.R_OK):
        pytest.skip("/proc/self/pagemap cannot be read here")
    put_in_place(path, kind, limit)

    said = outcome(start(shop, path))

    if outcome is escaped:
        assert said == "ValueError: " + refusal(path, kind, limit)
    else:
        assert said == refusal(path, kind, limit)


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


# --- running out of memory, named -----------------------------------------------------------------


def little_memory():
    # Room for the interpreter and the program, not for an endless file read to the artifact limit.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def test_a_file_that_does_not_fit_in_memory_is_named(shop):
    if not os.access("/proc/self/pagemap", os.R_OK):
        pytest.skip("/proc/self/pagemap cannot be read here")
    path = shop / "target" / "run_results.json"
    put_in_place(path, "endless", None)

    said = escaped(python(GET_RUN_RESULTS, str(shop), memory=little_memory))

    assert said == f"MemoryError: '{path}' does not fit in memory"


# Loaded at start-up through PYTHONPATH: every dbt run of the process runs out of memory, with
# Python's own empty MemoryError.
OUT_OF_MEMORY_SITECUSTOMIZE = """\
from kestrovan.cli.project import DBTProject


def run_dbt_command(self, *args, **kwargs):
    raise MemoryError()


DBTProject.run_dbt_command = run_dbt_command
"""


@pytest.mark.parametrize(
    "command",
    [["describe", "model.shop.orders"], ["dbt", "debug"], ["preview", "model.shop.orders"]],
    ids=lambda c: c[0],
)
def test_a_memory_error_in_a_guarded_command_is_named(shop, tmp_path, command):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(OUT_OF_MEMORY_SITECUSTOMIZE)

    done = kestrovan(*command, *project_options(shop), env={"PYTHONPATH": str(site)})

    assert failed_run(done) == "MemoryError"


# --- files wrong inside, named with what is wrong ------------------------------------------------


def non_utf8_project(shop):
    path = shop / "dbt_project.yml"
    path.write_bytes(path.read_bytes().replace(b"name: shop", b"name: sh\xffop"))


def cut_project(shop):
    path = shop / "dbt_project.yml"
    path.write_text("name: shop\nprofile: shop\nmodels:\n  shop:\n    staging\n      +x: 1\n")


def folder_profiles(shop):
    (shop / "profiles.yml").unlink()
    (shop / "profiles.yml").mkdir()


BROKEN = {
    # breakage, command, how the error surfaces, the message
    "dbt_project.yml not UTF-8": (
        non_utf8_project,
        "parse",
        escaped,
        "ValueError: '{shop}/dbt_project.yml' is not UTF-8 text at line 1: 'utf-8' codec can't "
        "decode byte 0xff in position 8: invalid start byte",
    ),
    "dbt_project.yml cut short": (
        cut_project,
        "parse",
        escaped,
        "ValueError: '{shop}/dbt_project.yml' is not valid YAML: mapping values are not allowed "
        "here at line 6, column 9",
    ),
    "profiles.yml a list": (
        lambda shop: (shop / "profiles.yml").write_text("- shop\n- dev\n"),
        "parse",
        failed_run,
        "The dbt profiles file {shop}/profiles.yml holds no mapping of profiles",
    ),
    "profile not a mapping": (
        lambda shop: (shop / "profiles.yml").write_text("shop: 7\n"),
        "parse",
        failed_run,
        "The profile 'shop' in {shop}/profiles.yml is not a mapping",
    ),
    "profiles.yml a folder": (
        folder_profiles,
        "parse",
        failed_run,
        "[Errno 21] Is a directory: '{shop}/profiles.yml'",
    ),
    "profiles.yml missing": (
        lambda shop: (shop / "profiles.yml").unlink(),
        "parse",
        escaped,
        "Exception: Could not find profiles.yml file in the project folder {shop} nor in "
        "{home}/.dbt (DBT_PROFILES_DIR is not set)",
    ),
    "project folder missing": (
        lambda shop: shutil.rmtree(shop),
        "parse",
        escaped,
        "Exception: Project path do not exist: {shop}",
    ),
    "schema YAML with models: 7": (
        lambda shop: (shop / "models" / "marts" / "schema.yml").write_text("models: 7\n"),
        "write-yaml",
        escaped,
        'TypeError: {shop}/models/marts/schema.yml: "models" must be a list of models, not the '
        "number 7",
    ),
}


@pytest.mark.parametrize("case", BROKEN)
def test_a_file_wrong_inside_is_named_with_what_is_wrong(shop, tmp_path, case):
    breakage, command, outcome, message = BROKEN[case]
    breakage(shop)
    home = tmp_path / "home"
    home.mkdir()
    if command == "write-yaml":
        args = ["--yaml-file-path", str(shop / "models" / "marts" / "schema.yml"), "--data", EDIT]
    else:
        args = project_options(shop)

    done = kestrovan(command, *args, env={"HOME": str(home)})

    assert outcome(done) == message.format(shop=shop, home=home)
