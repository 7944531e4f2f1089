"""What the tests of write-yaml and the schema-YAML editor behind it share: change sets, schema
files and what shows that a file was left alone."""

import base64
import json

from ruamel.yaml import YAML

from tests.helpers import EXAMPLES, run_cli

SHOP_SCHEMA = EXAMPLES / "shop" / "models" / "marts" / "schema.yml"


def encode(change_set):
    return base64.b64encode(json.dumps(change_set).encode("utf-8")).decode("ascii")


def ordered(value):
    """Mappings as lists of (key, value) pairs, so comparisons see key order too."""
    if isinstance(value, dict):
        return [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return value


def models_of(path):
    return YAML().load(path.read_text(encoding="utf-8"))["models"]


def state(path):
    """What must not change when the file is left alone: bytes, inode and modification time."""
    st = path.stat()
    return path.read_bytes(), st.st_ino, st.st_mtime_ns


def leftovers(folder, name):
    return [p.name for p in folder.iterdir() if p.name != name]


def write_yaml(path, *args):
    return run_cli("write-yaml", "--yaml-file-path", str(path), *args)


# A schema file's lines, which an edit must keep unless it edits them.
KEPT_LINES = [
    "# Marts of the shop: descriptions stay as their authors wrote them.",
    "version: 2",
    "",
    "models:",
    "  - name: customers  # one row per customer",
    '    description: "One row per customer, with the whole order history and the lifetime value'
    ' that the finance team reports every month."',
    "    config:",
    "      tags: ['gold', 'silver']",
    "      meta: {owner: \"data team\", tier: 'one'}",
    "    columns:",
    "      - name: customer_id",
    "        description: The key of a customer, as the shop's back office assigns it when the"
    " customer first signs up for an account on the web site.",
    "        data_tests:",
    "          - unique",
    "          - accepted_values:",
    "              values: ['gold', \"silver\", bronze, 'it''s']",
    "      - name: tier",
    "        description: 'Tier: one of ''gold'' or ''silver''.'",
    "  - name: orders",
    "    description: >",
    "      Folded text",
    "      over two lines.",
    "    columns:",
    "      - name: order_id",
    "        description: An order's key, unique across all of the shop's orders from every"
    " country.  # trailing comment",
    "",
]
