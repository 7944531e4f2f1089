"""Running the program: `python -m kestrovan.cli.main` runs the application module as the
program; and its answer line is written whole, or there is no answer.

The answers go to a pipe that its reader empties slowly, and only once the program waits for room
in it: an empty pipe, which an answer larger than the pipe fills half-way through, or a pipe that a
filler holds up to a few bytes from full, which holds up a short answer before any of it is out.
SIGINT or SIGTERM comes while the program waits there. Standard output is taken as unbuffered
(PYTHONUNBUFFERED) and as buffered. A pipe in non-blocking mode and a full disk cut a write short
without any signal."""

import fcntl
import json
import os
import signal
import time
from pathlib import Path

import pytest

from tests.cli.main.command_line import BANNER
from tests.helpers import (
    FIXTURES,
    cli_env,
    copy_project,
    fill,
    finish,
    project_options,
    start_cli,
    wait_for,
)
from tests.project_folders import TINY_PROFILES


@pytest.mark.parametrize(
    "args, status, out, err",
    [
        (["--version"], 0, BANNER, b""),
        (["lineage"], 2, b"", b"Missing"),
    ],
)
def test_application_module_runs_as_the_program(args, status, out, err):
    import sys

    from tests.helpers import run_program

    done = run_program(
        [sys.executable, "-m", "kestrovan.cli.main", *args], env=cli_env(), timeout=300
    )
    assert done.returncode == status, done.stderr
    assert done.stdout == out
    assert err in done.stderr
    assert b"Warning" not in done.stderr and b"__spec__" not in done.stderr


PIPE_SIZE = 65536
F_SETPIPE_SZ = 1031


def answer_pipe(room=None, blocking=True):
    """A pipe for a program's standard output that takes `room` more bytes (None: all of its 64
    KiB) before its reader reads: (read end, write end, the filler it holds)."""
    read, write = os.pipe()
    fcntl.fcntl(write, F_SETPIPE_SZ, PIPE_SIZE)
    filler = b"" if room is None else b"." * (PIPE_SIZE - room)
    view = memoryview(filler)
    while view:
        view = view[os.write(write, view) :]
    os.set_blocking(write, blocking)
    return read, write, filler


def read_slowly(fd, filler=b""):
    """What the program wrote to the pipe, taken a little at a time until its writers are gone;
    the filler is checked and left out."""
    chunks = []
    while chunk := os.read(fd, 4096):
        chunks.append(chunk)
        time.sleep(0.002)
    os.close(fd)
    taken = b"".join(chunks)
    assert taken.startswith(filler)
    return taken[len(filler) :]


def held_writing(process):
    """Whether the program's main thread waits for room in its output pipe."""
    try:
        return "pipe_write" in (Path("/proc") / str(process.pid) / "wchan").read_text()
    except OSError:
        return False


def start_held(argv, cwd, unbuffered, room=None, signum=None):
    """The program started on an answer pipe, once it waits for room in it; `signum` is sent then,
    and the pipe's reader waits a moment more, so that the signal finds the write held. Returns
    (the process, the read end, the filler)."""
    read, write, filler = answer_pipe(room)
    process = start_cli(*argv, cwd=cwd, env=buffering_env(unbuffered), stdout=write)
    os.close(write)
    wait_for(lambda: held_writing(process), process, "a write held by the full pipe")
    if signum is not None:
        process.send_signal(signum)
        time.sleep(1)
    return process, read, filler


def buffering_env(unbuffered):
    env = cli_env()
    env.pop("PYTHONUNBUFFERED", None)
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    return env


def tiny_folder(tmp_path):
    """A project folder whose manifest is given (one model), so that nothing runs dbt."""
    root = tmp_path / "proj"
    (root / "target").mkdir(parents=True)
    (root / "dbt_project.yml").write_text("name: proj\nprofile: tiny\n")
    (root / "profiles.yml").write_text(TINY_PROFILES)
    (root / "target" / "manifest.json").write_text(
        json.dumps({"nodes": {"model.proj.a": {}}, "sources": {}, "parent_map": {}})
    )
    return root


def dbt_18_installed():
    from importlib import metadata

    try:
        return all(metadata.version(name).startswith("1.8.") for name in ("dbt-core", "dbt-duckdb"))
    except metadata.PackageNotFoundError:
        return False


# A preview whose answer (about 150 KB) is larger than the pipe.
WIDE_MODEL = "select repeat('x', 1500) as wide, i from range(150) t(i)\n"


def wide_preview(tmp_path):
    root = copy_project(FIXTURES / "tiny", tmp_path)
    (root / "models" / "wide.sql").write_text(WIDE_MODEL)
    return ["preview", "model.tiny.wide", *project_options(root)]


def whole_wide_preview(output):
    assert output.count(b"\n") == 1 and output.endswith(b"\n"), output[-200:]
    answer = json.loads(output)
    assert answer["success"] and len(json.loads(answer["stdout"][0]["preview"])) == 100


STOPS = [
    pytest.param(signal.SIGINT, True, id="SIGINT-unbuffered"),
    pytest.param(signal.SIGTERM, False, id="SIGTERM-buffered"),
]


@pytest.mark.parametrize("signum, unbuffered", STOPS)
@pytest.mark.dbt
def test_a_stop_once_the_answer_is_begun_lets_it_end_whole(tmp_path, clean_env, signum, unbuffered):
    process, read, _ = start_held(wide_preview(tmp_path), tmp_path, unbuffered, signum=signum)
    output = read_slowly(read)
    _, err = finish(process)
    assert process.returncode == 0, err.decode(errors="replace")
    whole_wide_preview(output)


# Every way an answer line is printed, each shorter than what the kernel writes in one piece: the
# version banner, a result, install-dbt's own key order and a guarded body's failure form.
SHORT_ANSWERS = {
    "version": (lambda tmp_path: ["--version"], BANNER),
    "get": (
        lambda tmp_path: ["get", "dialect", *project_options(tiny_folder(tmp_path))],
        b'{"success": true, "stdout": "duckdb", "stderr": ""}\n',
    ),
    "install-dbt": (
        lambda tmp_path: ["install-dbt", "--dialect", "duckdb", "--version", "1.8"],
        b'{"success": true, "stderr": "", "stdout": "dbt-duckdb 1.8 is already installed"}\n',
    ),
    "failure form": (
        lambda tmp_path: [
            "describe",
            "model.proj.a",
            *project_options(tiny_folder(tmp_path)),
            "--deferral-target-dir",
            str(tmp_path / "state"),
        ],
        b'{"success": false, "stdout": "", "stderr": '
        b'"All nodes selected, use dbt docs generate instead"}\n',
    ),
}

SHORT_CASES = [
    pytest.param(
        name,
        marks=pytest.mark.skipif(
            name == "install-dbt" and not dbt_18_installed(), reason="dbt 1.8 is not installed"
        ),
    )
    for name in SHORT_ANSWERS
]


@pytest.mark.parametrize("signum, unbuffered", STOPS)
@pytest.mark.parametrize("name", SHORT_CASES)
def test_a_stop_before_any_of_the_answer_is_out_ends_the_run_without_one(
    tmp_path, clean_env, name, signum, unbuffered
):
    argv = SHORT_ANSWERS[name][0](tmp_path)
    process, read, filler = start_held(argv, tmp_path, unbuffered, room=16, signum=signum)
    output = read_slowly(read, filler)
    _, err = finish(process)
    assert process.returncode == 128 + signum, err.decode(errors="replace")
    assert output == b""


@pytest.mark.parametrize("unbuffered", [True, False], ids=["unbuffered", "buffered"])
@pytest.mark.parametrize("name", SHORT_CASES)
def test_an_answer_to_a_full_non_blocking_pipe_waits_for_room(
    tmp_path, clean_env, name, unbuffered
):
    argv, expected = SHORT_ANSWERS[name]
    read, write, filler = answer_pipe(16, blocking=False)
    process = start_cli(*argv(tmp_path), cwd=tmp_path, env=buffering_env(unbuffered), stdout=write)
    os.close(write)
    # Long enough for the program to find the pipe full and give up, were it to.
    time.sleep(3)
    output = read_slowly(read, filler)
    _, err = finish(process)
    assert process.returncode == 0, err.decode(errors="replace")
    assert output == expected


@pytest.mark.dbt
def test_a_stop_that_the_reader_holds_up_past_its_bound_says_the_answer_is_cut(tmp_path, clean_env):
    process, read, _ = start_held(wide_preview(tmp_path), tmp_path, True, signum=signal.SIGTERM)
    # The reader takes nothing more until the program is gone: the stop's bound ends it.
    _, err = finish(process, timeout=120)
    output = read_slowly(read)
    assert process.returncode == 143, err.decode(errors="replace")
    assert len(output) == PIPE_SIZE and b"\n" not in output
    assert b"the answer line was still being written" in err


@pytest.mark.parametrize("unbuffered", [True, False], ids=["unbuffered", "buffered"])
@pytest.mark.dbt
def test_an_answer_that_a_full_disk_cuts_short_is_no_success_and_no_second_line(
    tmp_path, clean_env, small_disk, unbuffered
):
    # The page the output file ends in has 16 bytes left, and the disk none.
    out_path = small_disk / "answer.txt"
    start = b"." * (4096 - 16)
    out_path.write_bytes(start)
    fill(small_disk, 0)
    with open(out_path, "ab") as out:
        process = start_cli(
            *wide_preview(tmp_path), cwd=tmp_path, env=buffering_env(unbuffered), stdout=out
        )
        _, err = finish(process)
    output = out_path.read_bytes()[len(start) :]
    assert process.returncode == 1, err.decode(errors="replace")
    assert b"\n" not in output and output.startswith(b'{"success": true')
    assert b"No space left on device" in err


CLOSED_BY_READER = (
    b"Not answered: the reader of standard output closed it before the answer line was written "
    b"whole ([Errno 32] Broken pipe: '<stdout>').\n"
)


@pytest.mark.parametrize("unbuffered", [True, False], ids=["unbuffered", "buffered"])
@pytest.mark.parametrize("name", SHORT_CASES)
def test_a_reader_gone_before_the_answer_is_told_on_standard_error(
    tmp_path, clean_env, name, unbuffered
):
    read, write = os.pipe()
    os.close(read)
    process = start_cli(
        *SHORT_ANSWERS[name][0](tmp_path),
        cwd=tmp_path,
        env=buffering_env(unbuffered),
        stdout=write,
    )
    os.close(write)
    _, err = finish(process)
    assert (process.returncode, err) == (1, CLOSED_BY_READER)


@pytest.mark.dbt
def test_a_reader_that_closes_standard_output_mid_answer_is_told_on_standard_error(
    tmp_path, clean_env
):
    process, read, _ = start_held(wide_preview(tmp_path), tmp_path, unbuffered=False)
    taken = os.read(read, 4096)
    os.close(read)
    _, err = finish(process)
    assert taken.startswith(b'{"success": true') and b"\n" not in taken
    assert (process.returncode, err) == (1, CLOSED_BY_READER)
