"""What the editor refuses, and edits that fail: a change set or a schema file it cannot take,
names and descriptions of the wrong kind, a failed write; the file is left as it was."""

import base64
import json
import re
import subprocess
import sys

import pytest
import ruamel.yaml

from kestrovan.cli.modify_yaml import modify_yaml
from tests.cli.modify_yaml.schema_files import encode, leftovers, state, write_yaml
from tests.helpers import cli_env

# --- failures leave the file as it was ----------------------------------------------------------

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
        json.JSONDecodeError,
        "property name",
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


# --- values the edit would write ----------------------------------------------------------------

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
