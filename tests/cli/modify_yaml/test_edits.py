"""The edit of a schema file (kestrovan.cli.modify_yaml): a model's description and its columns'
changed where they stand or added, comments and layout kept, and the file named by text or path."""

import re

import pytest
from ruamel.yaml import YAML

from kestrovan.cli.modify_yaml import modify_yaml
from tests.cli.modify_yaml.schema_files import encode, models_of, ordered

# --- editing ------------------------------------------------------------------------------------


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
