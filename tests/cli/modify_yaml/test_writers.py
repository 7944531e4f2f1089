"""Several editors of one file at once, and editors that are killed: the lock keeps every edit,
and the next edit removes what a killed one left behind."""

import fcntl
import os
import re
import subprocess
import time

import pytest

from kestrovan.cli.modify_yaml import modify_yaml
from tests.cli.modify_yaml.schema_files import KEPT_LINES, encode, leftovers, models_of, write_yaml
from tests.helpers import start_cli

# --- several editors of one file at once --------------------------------------------------------


def big_schema(path, models=1500):
    """A schema file large enough that reading and writing it takes a while (wide race window)."""
    lines = ["models:"]
    for i in range(models):
        lines += [
            f"  - name: model_{i}",
            f"    description: Model {i}",
            "    columns:",
            "      - name: id",
            "        description: Key.",
        ]
    path.write_text("\n".join(lines) + "\n")


def test_concurrent_editors_all_keep_their_changes(tmp_path):
    path = tmp_path / "schema.yml"
    big_schema(path)
    edits = [{"modelName": "model_0", "changes": {f"col_{i}": f"Column {i}."}} for i in range(4)]
    edits += [{"modelName": "model_7", "description": "Seven."}]
    edits[-1]["changes"] = {}
    edits += [{"modelName": f"new_{i}", "changes": {"id": "New key."}} for i in range(3)]
    procs = [
        start_cli("write-yaml", "--yaml-file-path", str(path), "--data", encode(edit))
        for edit in edits
    ]
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        assert (proc.returncode, out) == (0, b""), err.decode()

    models = {m["name"]: m for m in models_of(path)}
    assert len(models) == 1503
    columns = {c["name"]: c["description"] for c in models["model_0"]["columns"]}
    assert columns == {"id": "Key.", **{f"col_{i}": f"Column {i}." for i in range(4)}}
    assert models["model_7"]["description"] == "Seven."
    for i in range(3):
        assert models[f"new_{i}"]["columns"] == [{"name": "id", "description": "New key."}]
    assert leftovers(tmp_path, "schema.yml") == []


def test_threads_editing_their_own_files_each_get_their_own_edit(tmp_path, quick_turns):
    import threading

    def change_set(n, round_):
        return encode(
            {
                "modelName": "orders",
                "description": f"Edit {n}.{round_}",
                "changes": {"order_id": f"Key {n}."},
            }
        )

    paths, expected = [], []
    for n in range(8):
        path = tmp_path / f"schema_{n}.yml"
        path.write_text("\n".join(KEPT_LINES))
        paths.append(path)
        # What the last edit gives, made alone.
        alone = tmp_path / f"alone_{n}.yml"
        alone.write_text("\n".join(KEPT_LINES))
        modify_yaml(alone, change_set(n, 19))
        expected.append(alone.read_text())
    assert len(set(expected)) == len(paths)
    start = threading.Barrier(len(paths))
    failures = []

    def edit(n):
        try:
            start.wait()
            for round_ in range(20):
                modify_yaml(paths[n], change_set(n, round_))
        except BaseException as e:  # reported by the test
            failures.append(e)

    threads = [threading.Thread(target=edit, args=(n,)) for n in range(len(paths))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(600)
    assert failures == []
    assert [path.read_text() for path in paths] == expected


def waiting_for_lock(pid):
    """Whether process `pid` is blocked waiting for a file lock (Linux's /proc/locks)."""
    with open("/proc/locks") as locks:
        return any("->" in line and f" {pid} " in line for line in locks)


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="needs Linux's /proc/locks")
def test_editor_waits_for_the_lock_and_edits_the_file_it_finds_then(shop_schema):
    holder = open(shop_schema, "rb")
    fcntl.flock(holder, fcntl.LOCK_EX)
    proc = start_cli(
        "write-yaml",
        "--yaml-file-path",
        str(shop_schema),
        "--data",
        encode({"modelName": "orders", "description": "Late.", "changes": {}}),
    )
    try:
        deadline = time.monotonic() + 120
        while not waiting_for_lock(proc.pid):
            assert proc.poll() is None, proc.communicate()
            assert time.monotonic() < deadline, "write-yaml never waited for the lock"
            time.sleep(0.02)
        # Another writer replaces the file (as write-yaml itself does) while holding the lock.
        replacement = shop_schema.with_name(".replacement")
        replacement.write_text("models:\n  - name: added_meanwhile\n  - name: orders\n")
        os.replace(replacement, shop_schema)
    finally:
        holder.close()
    out, err = proc.communicate(timeout=120)
    assert (proc.returncode, out) == (0, b""), err.decode()
    assert shop_schema.read_text() == (
        "models:\n  - name: added_meanwhile\n  - name: orders\n    description: Late.\n"
    )
    assert leftovers(shop_schema.parent, "schema.yml") == []


# --- what a killed edit leaves behind -----------------------------------------------------------


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".schema.yml."))


def test_next_edit_removes_the_temporary_file_of_a_killed_edit(tmp_path):
    """kill -9 while the editor writes its temporary file (the fsync of a large file gives the
    window); the next edit of that file removes the leftover and nothing else."""
    path = tmp_path / "schema.yml"
    big_schema(path)
    edit = encode({"modelName": "model_1", "description": "First.", "changes": {}})
    left = []
    for _ in range(30):
        proc = start_cli(
            "write-yaml",
            "--yaml-file-path",
            str(path),
            "--data",
            edit,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        while proc.poll() is None and not temporaries(tmp_path):
            pass
        proc.kill()
        proc.wait()
        left = temporaries(tmp_path)
        if left and proc.returncode == -9:
            break
        for name in left:
            (tmp_path / name).unlink()
    assert left and proc.returncode == -9, "no edit was caught in its write window"
    [leftover] = left
    assert re.fullmatch(r"\.schema\.yml\.write-yaml-[A-Za-z0-9]{6}", leftover)

    # Names of the same look that the editor did not make (or not for this file), and a folder
    # and a link of exactly its form: all stay.
    stays = [
        ".schema.yml.write-yaml-abc12",
        ".schema.yml.write-yaml-abc1234",
        ".schema.yml.write-yaml-ab_123",
        ".schema.yml.backup",
        ".schema.yml.XyZ123",
        ".other.yml.write-yaml-abc123",
        "schema.yml.write-yaml-abc123",
    ]
    for name in stays:
        (tmp_path / name).write_text("mine")
    (tmp_path / ".schema.yml.write-yaml-Folder").mkdir()
    (tmp_path / ".schema.yml.write-yaml-Link12").symlink_to("schema.yml")

    done = write_yaml(
        path, "--data", encode({"modelName": "model_2", "description": "Second.", "changes": {}})
    )
    assert (done.returncode, done.stdout) == (0, b""), done.stderr.decode()

    assert not (tmp_path / leftover).exists()
    assert all((tmp_path / name).read_text() == "mine" for name in stays)
    assert (tmp_path / ".schema.yml.write-yaml-Folder").is_dir()
    assert (tmp_path / ".schema.yml.write-yaml-Link12").is_symlink()
    assert models_of(path)[2]["description"] == "Second."
