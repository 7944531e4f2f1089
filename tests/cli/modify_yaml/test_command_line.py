"""write-yaml on the command line, as `python -m kestrovan write-yaml`: the change set from --data
or --file, nothing to apply, bad input, and change-set files that are no regular file."""

import base64
import json
import os

import pytest

from tests.cli.modify_yaml.schema_files import encode, leftovers, models_of, state, write_yaml

# --- the command line ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args", [[], ["--data", ""], ["--file", "EMPTY"]], ids=["no-data", "empty-data", "empty-file"]
)
def test_nothing_to_apply_leaves_the_file_unopened(shop_schema, tmp_path, args):
    empty = tmp_path / "empty.b64"
    empty.write_text("")
    args = [str(empty) if a == "EMPTY" else a for a in args]

    before = state(shop_schema)
    done = write_yaml(shop_schema, *args)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    assert state(shop_schema) == before

    # A path that cannot be opened at all shows the file is not even read.
    folder = tmp_path / "a-folder.yml"
    folder.mkdir()
    done = write_yaml(folder, *args)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    assert list(folder.iterdir()) == []


def wrapped(text, width, newline="\n"):
    return newline.join(text[i : i + width] for i in range(0, len(text), width)) + newline


@pytest.mark.parametrize(
    "how",
    ["data", "data-broken", "file", "file-broken", "file-crlf"],
)
def test_change_set_from_data_or_file(shop_schema, tmp_path, how):
    payload = encode(
        {"modelName": "customers", "description": "Über-customers.", "changes": {"email": "Mail."}}
    )
    if how.startswith("file"):
        text = {
            "file": payload + "\n",
            "file-broken": wrapped(payload, 20),
            "file-crlf": wrapped(payload, 76, "\r\n"),
        }[how]
        source = tmp_path / "change.b64"
        source.write_bytes(text.encode("ascii"))
        args = ["--file", str(source)]
    else:
        args = ["--data", payload if how == "data" else wrapped(payload, 7, " \n ")]
    done = write_yaml(shop_schema, *args)
    assert (done.returncode, done.stdout) == (0, b""), done.stderr.decode()
    customers = models_of(shop_schema)[0]
    assert customers["description"] == "Über-customers."
    assert [c["description"] for c in customers["columns"] if c["name"] == "email"] == ["Mail."]


def test_file_wins_over_data(shop_schema, tmp_path):
    source = tmp_path / "change.b64"
    source.write_text(encode({"modelName": "orders", "description": "from file", "changes": {}}))
    done = write_yaml(shop_schema, "--data", "not base64 at all ===", "--file", str(source))
    assert done.returncode == 0, done.stderr.decode()
    assert models_of(shop_schema)[1]["description"] == "from file"


@pytest.mark.parametrize(
    "args, yaml_text, last_line",
    [
        (
            ["--data", encode({"modelName": "orders", "changes": {}})[:-2]],
            None,
            "ValueError: The change set is not valid Base64 text",
        ),
        (
            ["--data", "\u00e9" + encode({"modelName": "orders", "changes": {}})],
            None,
            "ValueError: The change set is not valid Base64 text",
        ),
        # README: plain JSON is not taken for the Base64 form.
        (
            ["--data", json.dumps({"modelName": "orders", "changes": {}})],
            None,
            "ValueError: The change set is not valid Base64 text",
        ),
        (
            ["--data", base64.b64encode(b"{modelName: orders}").decode()],
            None,
            "json.decoder.JSONDecodeError: Expecting property name",
        ),
        (
            ["--data", encode({"modelName": "orders", "description": "x"})],
            None,
            "KeyError: 'The change set has no \"changes\"'",
        ),
        (
            ["--data", encode({"modelName": "orders", "changes": {}})],
            "version: 2\n",
            'has no "models" list',
        ),
        (["--file", "MISSING"], None, "FileNotFoundError"),
    ],
    ids=[
        "bad-padding",
        "non-ascii",
        "plain-json",
        "not-json",
        "no-changes",
        "no-models",
        "missing-file",
    ],
)
def test_bad_input_exits_1_and_leaves_the_file(shop_schema, tmp_path, args, yaml_text, last_line):
    if yaml_text is not None:
        shop_schema.write_text(yaml_text)
    args = [str(tmp_path / "missing.b64") if a == "MISSING" else a for a in args]
    before = state(shop_schema)
    done = write_yaml(shop_schema, *args)
    assert done.returncode == 1
    assert done.stdout == b""
    assert last_line in done.stderr.decode().splitlines()[-1], done.stderr.decode()
    assert state(shop_schema) == before
    assert leftovers(shop_schema.parent, "schema.yml") == []


# --- change sets from what is not a file --------------------------------------------------------


@pytest.mark.parametrize(
    "source, kind",
    [
        ("/dev/zero", "a character device"),
        ("/dev/stdout", "a pipe"),
        ("FIFO", "a pipe"),
        ("FOLDER", "a directory"),
        ("HUGE", None),
    ],
)
def test_change_set_file_must_be_a_regular_file_of_bounded_size(
    shop_schema, tmp_path, source, kind
):
    if source == "FIFO":
        source = tmp_path / "change.fifo"
        os.mkfifo(source)
    elif source == "FOLDER":
        source = tmp_path / "change.d"
        source.mkdir()
    elif source == "HUGE":
        # Sparse: larger than the limit without taking the room.
        source = tmp_path / "change.b64"
        with open(source, "wb") as handle:
            handle.truncate((64 << 20) + 1)
    before = state(shop_schema)

    # A pipe for standard output, so /dev/stdout names one.
    done = write_yaml(shop_schema, "--file", str(source))

    assert (done.returncode, done.stdout) == (1, b"")
    last = done.stderr.decode().splitlines()[-1]
    if kind is None:
        assert last == f"ValueError: '{source}' is larger than {64 << 20} bytes"
    elif kind == "a directory":
        assert last == f"IsADirectoryError: [Errno 21] Is a directory: '{source}'"
    else:
        assert last == f"ValueError: '{source}' is not a regular file: it is {kind}"
    assert state(shop_schema) == before
