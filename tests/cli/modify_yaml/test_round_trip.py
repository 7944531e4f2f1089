"""What the YAML round trip of an edit keeps: byte-order mark, line endings, mode and every line
the edit does not change; text that is not UTF-8 is named."""

import pytest

from tests.cli.modify_yaml.schema_files import KEPT_LINES, encode, leftovers, state, write_yaml

# --- what the round trip must not lose: byte-order mark, line endings, mode ---------------------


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


# --- the rest of the file stays as it was -------------------------------------------------------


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
