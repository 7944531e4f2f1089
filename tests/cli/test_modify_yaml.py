"""write-yaml and the schema-YAML editor behind it (kestrovan.cli.modify_yaml).

The edit: a model's description and its columns' changed where they stand or added, comments and
layout kept, and the file named by text or path. What the editor refuses, and edits that fail: a
change set or a schema file it cannot take, names and descriptions of the wrong kind, a failed
write; the file is left as it was. What the YAML round trip keeps: byte-order mark, line endings,
mode and every line the edit does not change; text that is not UTF-8 is named. Several editors of
one file at once, and editors that are killed: the lock keeps every edit, and the next edit
removes what a killed one left behind. The command line, as `python -m kestrovan write-yaml`: the
change set from --data or --file, nothing to apply, bad input, and change-set files that are no
regular file."""

import base64
import errno
import fcntl
import json
import os
import re
import subprocess
import sys
import textwrap
import time

import pytest
import ruamel.yaml
from ruamel.yaml import YAML

from kestrovan.cli.modify_yaml import modify_yaml
from tests.cli.schema_files import (
    KEPT_LINES,
    SHOP_SCHEMA,
    encode,
    leftovers,
    models_of,
    ordered,
    state,
    write_yaml,
)
from tests.helpers import cli_env, fill, start_cli


@pytest.fixture
def shop_schema(tmp_path):
    path = tmp_path / "models" / "schema.yml"
    path.parent.mkdir()
    path.write_bytes(SHOP_SCHEMA.read_bytes())
    return path


@pytest.fixture
def small(tmp_path):
    """small(text): a schema file with that (dedented) text."""

    def make(text):
        path = tmp_path / "schema.yml"
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return path

    return make


def test_existing_model_and_columns_are_edited_in_place(shop_schema):
    before = YAML(typ="safe").load(shop_schema.read_text())
    modify_yaml(
        str(shop_schema),
        encode(
            {
                "modelName": "orders",
                "description": "Orders, één per rij.",
                "changes": {
                    "status": "Lower-cased status.",
                    "customer_order_number": "Sequence.",
                    "unit_price": "Price of one unit.",
                },
                "ignored": "other keys of the change set are not used",
            }
        ),
    )
    text = shop_schema.read_text(encoding="utf-8")
    after = YAML(typ="safe").load(text)

    orders = before["models"][1]
    orders["description"] = "Orders, één per rij."
    by_name = {c["name"]: c for c in orders["columns"]}
    by_name["status"]["description"] = "Lower-cased status."
    by_name["customer_order_number"]["description"] = "Sequence."
    orders["columns"].append({"name": "unit_price", "description": "Price of one unit."})
    assert after == before

    models = models_of(shop_schema)
    assert list(models[1]) == ["name", "description", "columns"]
    number = [c for c in models[1]["columns"] if c["name"] == "customer_order_number"][0]
    assert list(number) == ["name", "description", "data_tests"]
    assert [c["name"] for c in models[1]["columns"]][-1] == "unit_price"
    assert "# Thresholds live in the model: gold >= 100, silver >= 40." in text
    assert "# unit_price and payment_count are left undocumented on purpose." in text


@pytest.mark.parametrize(
    "change_set, expected",
    [
        (
            {"modelName": "new", "description": "D", "changes": {"b": "B", "a": "A"}},
            {
                "name": "new",
                "description": "D",
                "columns": [{"name": "b", "description": "B"}, {"name": "a", "description": "A"}],
            },
        ),
        (
            {"modelName": "new", "changes": {"a": "A"}},
            {"name": "new", "columns": [{"name": "a", "description": "A"}]},
        ),
        (
            {"modelName": "new", "description": "D", "changes": {}},
            {"name": "new", "description": "D"},
        ),
        (
            {"modelName": "new", "description": None, "changes": {}},
            {"name": "new", "description": None},
        ),
    ],
    ids=["description-and-columns", "columns-only", "description-only", "null-description"],
)
def test_model_not_in_file_is_appended_last(shop_schema, change_set, expected):
    before = models_of(shop_schema)
    modify_yaml(str(shop_schema), encode(change_set))
    models = models_of(shop_schema)
    assert ordered(models[:-1]) == ordered(before)
    assert ordered(models[-1]) == ordered(expected)


# Each case: the models list before, the change set, the models list after (key order counts).
EDITS = {
    "description replaced where it stands": (
        [{"name": "m", "description": "old", "config": {"tags": ["x"]}}],
        {"modelName": "m", "description": "new", "changes": {}},
        [{"name": "m", "description": "new", "config": {"tags": ["x"]}}],
    ),
    "missing description added last, no columns key": (
        [{"name": "m", "config": {"tags": ["x"]}}],
        {"modelName": "m", "description": "new", "changes": {}},
        [{"name": "m", "config": {"tags": ["x"]}, "description": "new"}],
    ),
    "no description key leaves it alone": (
        [{"name": "m", "description": "old"}],
        {"modelName": "m", "changes": {"a": "A"}},
        [{"name": "m", "description": "old", "columns": [{"name": "a", "description": "A"}]}],
    ),
    "null description": (
        [{"name": "m", "description": "old"}],
        {"modelName": "m", "description": None, "changes": {}},
        [{"name": "m", "description": None}],
    ),
    "only the first of two models with the same name": (
        [{"name": "m", "description": "one"}, {"name": "m", "description": "two"}],
        {"modelName": "m", "description": "new", "changes": {"a": "A"}},
        [
            {"name": "m", "description": "new", "columns": [{"name": "a", "description": "A"}]},
            {"name": "m", "description": "two"},
        ],
    ),
    "column other keys kept, description added last": (
        [{"name": "m", "columns": [{"name": "a", "data_type": "int", "data_tests": ["unique"]}]}],
        {"modelName": "m", "changes": {"a": "A"}},
        [
            {
                "name": "m",
                "columns": [
                    {"name": "a", "data_type": "int", "data_tests": ["unique"], "description": "A"}
                ],
            }
        ],
    ),
    "column without name never matches": (
        [{"name": "m", "columns": [{"description": "orphan"}, {"name": "b", "description": "x"}]}],
        {"modelName": "m", "changes": {"a": "A", "b": "B"}},
        [
            {
                "name": "m",
                "columns": [
                    {"description": "orphan"},
                    {"name": "b", "description": "B"},
                    {"name": "a", "description": "A"},
                ],
            }
        ],
    ),
    "first of two columns with the same name": (
        [{"name": "m", "columns": [{"name": "a", "description": "1"}, {"name": "a"}]}],
        {"modelName": "m", "changes": {"a": "A"}},
        [{"name": "m", "columns": [{"name": "a", "description": "A"}, {"name": "a"}]}],
    ),
    "null descriptions are written as null": (
        [{"name": "m", "columns": [{"name": "a"}]}],
        {"modelName": "m", "description": None, "changes": {"a": None, "b": None}},
        [
            {
                "name": "m",
                "columns": [{"name": "a", "description": None}, {"name": "b", "description": None}],
                "description": None,
            }
        ],
    ),
}


@pytest.mark.parametrize("models, change_set, expected", list(EDITS.values()), ids=list(EDITS))
def test_edit_rules(tmp_path, models, change_set, expected):
    path = tmp_path / "schema.yml"
    with path.open("w", encoding="utf-8") as handle:
        YAML().dump({"version": 2, "models": models}, handle)
    modify_yaml(str(path), encode(change_set))
    document = YAML().load(path.read_text(encoding="utf-8"))
    assert list(document) == ["version", "models"]
    assert ordered(document["models"]) == ordered(expected)


def test_four_space_file_comes_back_with_two_four_two_and_its_comments(small):
    path = small("""\
        # Properties of the staging models.
        version: 2

        models:
            # Orders as they arrive.
            -   name: stg_orders
                description: Raw orders.  # keep this
                config:
                    materialized: view
                columns:
                    -   name: order_id
                        data_tests:
                            - unique
                    -   name: status   # lower case
                        description: Order status.
        """)
    modify_yaml(
        str(path),
        encode(
            {
                "modelName": "stg_orders",
                "description": "Orders.",
                "changes": {"order_id": "Key.", "amount": "Paid."},
            }
        ),
    )
    text = path.read_text(encoding="utf-8")
    for comment in (
        "# Properties of the staging models.",
        "# Orders as they arrive.",
        "# keep this",
        "# lower case",
    ):
        assert comment in text
    without_comments = [re.sub(r"\s*#.*$", "", line) for line in text.splitlines()]
    assert [line for line in without_comments if line.strip()] == [
        "version: 2",
        "models:",
        "  - name: stg_orders",
        "    description: Orders.",
        "    config:",
        "      materialized: view",
        "    columns:",
        "      - name: order_id",
        "        data_tests:",
        "          - unique",
        "        description: Key.",
        "      - name: status",
        "        description: Order status.",
        "      - name: amount",
        "        description: Paid.",
    ]


def test_unchanged_change_set_still_rewrites_the_file(small):
    path = small("""\
        models:
            - name: m
        """)
    modify_yaml(str(path), encode({"modelName": "m", "changes": {}}))
    assert path.read_text() == "models:\n  - name: m\n"


def test_mode_kept_and_link_stays_a_link(tmp_path):
    real = tmp_path / "real.yml"
    real.write_text("models:\n- name: m\n")
    real.chmod(0o640)
    link = tmp_path / "schema.yml"
    link.symlink_to(real.name)
    modify_yaml(str(link), encode({"modelName": "m", "description": "D", "changes": {}}))
    assert link.is_symlink()
    assert real.read_text() == "models:\n  - name: m\n    description: D\n"
    assert real.stat().st_mode & 0o7777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["real.yml", "schema.yml"]


def test_python_callers_may_name_the_file_by_path_object_but_not_by_undecodable_text(shop_schema):
    modify_yaml(
        shop_schema, encode({"modelName": "orders", "description": "By path.", "changes": {}})
    )
    assert models_of(shop_schema)[1]["description"] == "By path."
    for name in ("caf\udce9.yml", b"caf\xe9.yml"):
        with pytest.raises(
            ValueError, match=re.escape("The schema file path is not UTF-8 text: b'caf\\xe9.yml'")
        ):
            modify_yaml(name, encode({"modelName": "m", "changes": {}}))


ERRORS = {
    "bad padding": ({"data": encode({"modelName": "m", "changes": {}})[:-1]}, ValueError, "Base64"),
    "non-ASCII": ({"data": "é" + encode({"modelName": "m", "changes": {}})}, ValueError, "Base64"),
    "not UTF-8": (
        {"data": base64.b64encode(b'{"modelName": "\xff"}').decode()},
        ValueError,
        "The change set is not UTF-8 text: 'utf-8' codec can't decode",
    ),
    "not JSON": (
        {"data": base64.b64encode(b"{'modelName': 'm'}").decode()},
        ValueError,
        "The change set is not valid JSON: Expecting property name enclosed in double quotes",
    ),
    "not an object": ({"data": encode(["m"])}, TypeError, "object"),
    "no modelName": ({"data": encode({"changes": {}})}, KeyError, "modelName"),
    "no changes": (
        {"data": encode({"modelName": "customers", "description": "x"})},
        KeyError,
        "changes",
    ),
    "changes not an object": (
        {"data": encode({"modelName": "customers", "changes": ["a"]})},
        TypeError,
        "changes",
    ),
    "no models": ({"yaml": "version: 2\nsources: []\n"}, KeyError, "models"),
    "model without name": ({"yaml": "models:\n  - description: x\n"}, KeyError, "name"),
    "columns not a list": (
        {"yaml": "models:\n  - name: customers\n    columns: {a: 1}\n"},
        TypeError,
        "columns",
    ),
    "column not a mapping": (
        {"yaml": "models:\n  - name: customers\n    columns: [a]\n"},
        TypeError,
        "mapping",
    ),
    "not YAML": (
        {"yaml": "models: [\n"},
        ValueError,
        "schema.yml' is not valid YAML: expected the node content, but found "
        "'<stream end>' at line 2, column 1",
    ),
}


@pytest.mark.parametrize("case", list(ERRORS.values()), ids=list(ERRORS))
def test_errors_leave_the_file_untouched(shop_schema, case):
    given, kind, fragment = case
    if "yaml" in given:
        shop_schema.write_text(given["yaml"])
    data = given.get("data", encode({"modelName": "customers", "changes": {"a": "A"}}))
    before = state(shop_schema)
    with pytest.raises(kind, match=fragment):
        modify_yaml(str(shop_schema), data)
    assert state(shop_schema) == before
    assert leftovers(shop_schema.parent, "schema.yml") == []


def test_errors_before_reading_do_not_need_the_file(tmp_path):
    # The change set is decoded before the YAML file is opened.
    with pytest.raises(ValueError, match="Base64"):
        modify_yaml(str(tmp_path / "absent.yml"), "abc")


def test_failed_dump_leaves_the_file_untouched(shop_schema, monkeypatch):
    def broken_dump(self, data, stream):
        stream.write("models:\n  - name: half")
        raise RuntimeError("disk on fire")

    monkeypatch.setattr(ruamel.yaml.YAML, "dump", broken_dump)
    before = state(shop_schema)
    with pytest.raises(RuntimeError, match="disk on fire"):
        modify_yaml(str(shop_schema), encode({"modelName": "orders", "changes": {"a": "A"}}))
    assert state(shop_schema) == before
    assert leftovers(shop_schema.parent, "schema.yml") == []


def test_failure_while_writing_keeps_the_original(shop_schema):
    before = state(shop_schema)
    # A file size limit of one block makes the write fail part-way, for root too (Python
    # ignores SIGXFSZ, so the write reports EFBIG instead of the process being killed).
    done = subprocess.run(
        [
            "sh",
            "-c",
            'ulimit -f 1 && exec "$@"',
            "sh",
            sys.executable,
            "-m",
            "kestrovan",
            "write-yaml",
            "--yaml-file-path",
            str(shop_schema),
            "--data",
            encode({"modelName": "orders", "description": "D", "changes": {}}),
        ],
        env=cli_env({"PYTHONDONTWRITEBYTECODE": "1"}),
        capture_output=True,
    )
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"File too large" in done.stderr
    assert state(shop_schema) == before
    assert leftovers(shop_schema.parent, "schema.yml") == []


def test_a_full_disk_is_told_on_the_schema_file(small_disk):
    path = small_disk / "schema.yml"
    path.write_bytes(SHOP_SCHEMA.read_bytes())
    before = state(path)
    fill(small_disk, 0)
    with pytest.raises(OSError) as raised:
        modify_yaml(
            str(path), encode({"modelName": "orders", "description": "D" * 9000, "changes": {}})
        )
    # The file the user named, not the temporary one the edit went through (gone by then).
    assert str(raised.value) == f"[Errno {errno.ENOSPC}] No space left on device: '{path}'"
    assert state(path) == before
    assert leftovers(small_disk, "schema.yml") == ["filler"]


REFUSED = {
    "modelName null": (
        {"modelName": None, "changes": {}},
        TypeError,
        '"modelName" must be a non-empty text, found: null',
    ),
    "modelName number": ({"modelName": 5, "changes": {}}, TypeError, "found: 5"),
    "modelName list": ({"modelName": ["orders"], "changes": {}}, TypeError, 'found: ["orders"]'),
    "modelName object": ({"modelName": {"a": 1}, "changes": {}}, TypeError, 'found: {"a": 1}'),
    "modelName true": ({"modelName": True, "changes": {}}, TypeError, "found: true"),
    "modelName empty": ({"modelName": "", "changes": {}}, ValueError, 'found: ""'),
    "modelName blank": ({"modelName": "  ", "changes": {}}, ValueError, 'found: "  "'),
    "modelName lone surrogate": (
        {"modelName": "a\ud800", "changes": {}},
        ValueError,
        "is not valid Unicode text",
    ),
    "column name empty": (
        {"modelName": "orders", "changes": {"": "x"}},
        ValueError,
        'A column name in the change set\'s "changes" must be a non-empty',
    ),
    "column name lone surrogate": (
        {"modelName": "orders", "changes": {"\udce9": "x"}},
        ValueError,
        "is not valid Unicode text",
    ),
    "description number": (
        {"modelName": "orders", "description": 1.5, "changes": {}},
        TypeError,
        '"description" must be a text or null, found: 1.5',
    ),
    "description list": (
        {"modelName": "orders", "description": ["a"], "changes": {}},
        TypeError,
        'found: ["a"]',
    ),
    "description false": (
        {"modelName": "orders", "description": False, "changes": {}},
        TypeError,
        "found: false",
    ),
    "column description object": (
        {"modelName": "orders", "changes": {"a": "A", "b": {"x": 1}}},
        TypeError,
        'description of column "b" must be a text or null, found: ',
    ),
    "column description number": (
        {"modelName": "orders", "changes": {"a": 0}},
        TypeError,
        'column "a" must be a text or null, found: 0',
    ),
    "column description surrogate": (
        {"modelName": "orders", "changes": {"a": "\udfff"}},
        ValueError,
        "is not valid Unicode text",
    ),
}


@pytest.mark.parametrize("change_set, kind, fragment", list(REFUSED.values()), ids=list(REFUSED))
def test_names_and_descriptions_of_the_wrong_kind_are_refused(
    shop_schema, change_set, kind, fragment
):
    before = state(shop_schema)
    with pytest.raises(kind, match=re.escape(fragment)):
        modify_yaml(str(shop_schema), encode(change_set))
    assert state(shop_schema) == before
    assert leftovers(shop_schema.parent, "schema.yml") == []


def test_refusal_on_the_command_line(shop_schema):
    before = state(shop_schema)
    done = write_yaml(shop_schema, "--data", encode({"modelName": 7, "changes": {"a": "A"}}))
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().splitlines()[-1] == (
        'TypeError: The change set\'s "modelName" must be a non-empty text, found: 7'
    )
    assert state(shop_schema) == before


def test_null_descriptions_clear_model_and_column(small):
    path = small("""\
        models:
          - name: m
            description: old
            columns:
              - name: a
                description: old a
        """)
    modify_yaml(
        str(path),
        encode({"modelName": "m", "description": None, "changes": {"a": None, "b": None}}),
    )
    assert path.read_text() == (
        "models:\n  - name: m\n    description:\n    columns:\n"
        "      - name: a\n        description:\n"
        "      - name: b\n        description:\n"
    )


@pytest.mark.parametrize("bom", [False, True], ids=["no-bom", "bom"])
@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_byte_order_mark_line_endings_and_mode_are_kept(tmp_path, bom, newline):
    path = tmp_path / "schema.yml"
    lines = [
        "# Orders, documented",
        "models:",
        "  - name: orders",
        "    description: Über",
        "    columns:",
        "      - name: id  # the key",
        "",
    ]
    path.write_bytes((b"\xef\xbb\xbf" if bom else b"") + newline.join(lines).encode("utf-8"))
    path.chmod(0o604)

    done = write_yaml(
        path,
        "--data",
        encode(
            {
                "modelName": "orders",
                "description": "Größer",
                "changes": {"id": "Key.", "total": "Sum."},
            }
        ),
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")

    data = path.read_bytes()
    assert data.startswith(b"\xef\xbb\xbf") == bom
    body = data.removeprefix(b"\xef\xbb\xbf").decode("utf-8")
    assert "\ufeff" not in body
    expected = [
        "# Orders, documented",
        "models:",
        "  - name: orders",
        "    description: Größer",
        "    columns:",
        "      - name: id  # the key",
        "        description: Key.",
        "      - name: total",
        "        description: Sum.",
        "",
    ]
    assert body == newline.join(expected)
    assert body.count("\n") == body.count(newline)
    assert path.stat().st_mode & 0o7777 == 0o604
    assert leftovers(tmp_path, "schema.yml") == []


def test_schema_file_that_is_not_utf8_is_named(shop_schema):
    shop_schema.write_bytes(b"models:\n  - name: caf\xe9\n")
    before = state(shop_schema)
    done = write_yaml(shop_schema, "--data", encode({"modelName": "m", "changes": {}}))
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.decode().splitlines()[-1] == (
        f"ValueError: '{shop_schema}' is not UTF-8 text at line 2: 'utf-8' codec can't decode "
        "byte 0xe9 in position 21: invalid continuation byte"
    )
    assert "Unable to cast" not in done.stderr.decode()
    assert state(shop_schema) == before
    assert leftovers(shop_schema.parent, "schema.yml") == []


def test_change_set_file_that_is_not_utf8_is_named(shop_schema, tmp_path):
    source = tmp_path / "change.b64"
    source.write_bytes(b"e30=\xff\n")
    before = state(shop_schema)
    done = write_yaml(shop_schema, "--file", str(source))
    assert (done.returncode, done.stdout) == (1, b"")
    assert (
        done.stderr.decode()
        .splitlines()[-1]
        .startswith(f"ValueError: The change-set file '{source}' is not UTF-8 text: ")
    )
    assert state(shop_schema) == before


@pytest.mark.parametrize("bom", [False, True], ids=["no-bom", "bom"])
@pytest.mark.parametrize("newline", ["\n", "\r\n"], ids=["lf", "crlf"])
def test_only_the_edited_lines_change(tmp_path, bom, newline):
    path = tmp_path / "schema.yml"
    mark = b"\xef\xbb\xbf" if bom else b""
    path.write_bytes(mark + newline.join(KEPT_LINES).encode("utf-8"))

    done = write_yaml(
        path,
        "--data",
        encode(
            {
                "modelName": "customers",
                "description": "Customers.",
                "changes": {"tier": "Tier of the customer.", "email": "Mail address."},
            }
        ),
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")

    expected = list(KEPT_LINES)
    # An edited value keeps the quotes it had.
    expected[5] = '    description: "Customers."'
    expected[17:18] = [
        "        description: 'Tier of the customer.'",
        "      - name: email",
        "        description: Mail address.",
    ]
    assert path.read_bytes() == mark + newline.join(expected).encode("utf-8")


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
            "ValueError: The change set is not valid JSON: Expecting property name",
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
