"""Fixtures of the write-yaml tests: schema files to edit."""

import textwrap

import pytest

from tests.cli.modify_yaml.schema_files import SHOP_SCHEMA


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
