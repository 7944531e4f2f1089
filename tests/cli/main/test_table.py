"""The command table as the command line shows it: click's view of every sub-command and its
parameters, in the table's order."""

import pytest
import typer
import typer.main

import kestrovan.cli.main as cli_main
from tests.cli.main.command_line import TOKEN_SETTINGS

DIALECTS = ["bigquery", "snowflake", "databricks", "redshift", "postgres", "duckdb"]
VERSIONS = ["1.3", "1.4", "1.5", "1.6", "1.7", "1.8"]

# The expected declarations: (parameter, kind, default, help), kind one of
# node_ids, text, opt_text, int, flag, list, dialect, version.
PROJECT_ROWS = [
    ("project_dir", "text", None, None),
    ("target_dir", "text", None, None),
    ("dialect", "dialect", None, None),
    ("version", "version", None, None),
]
FILTER_HELP = (
    "Keep only the links of this kind (repeatable): as_is, transform, filter (WHERE, "
    "HAVING and QUALIFY), group_by or join_key; having and qualify alone keep none. "
    "Without it every kind is kept."
)
# write-yaml says what its change set is: Base64 text, never plain JSON.
DATA_HELP = (
    'The change set: Base64 (base64 -w0) of the JSON object {"modelName": model, '
    '"description": text (optional), "changes": {column: description}}. Plain JSON is '
    "refused."
)
FILE_HELP = (
    "A file holding the Base64 change set (line breaks are skipped); used instead of --data."
)
EXPECTED = {
    "lineage": [
        ("node_id", "node_ids", None, "The node(s) to get lineage for"),
        *PROJECT_ROWS,
        ("predecessor_depth", "int", 1, None),
        ("successor_depth", "int", 1, None),
        ("filter", "list", None, FILTER_HELP),
        ("table_only", "flag", False, None),
    ],
    "validate": [
        ("node_id", "node_ids", None, "The node(s) to validate"),
        *PROJECT_ROWS,
        ("only_check_database", "flag", True, None),
        ("recompile", "flag", True, None),
        ("deferral_target_dir", "opt_text", None, None),
    ],
    "describe": [
        ("node_id", "node_ids", None, "The node(s) to validate"),
        *PROJECT_ROWS,
        ("update", "flag", True, None),
        ("deferral_target_dir", "opt_text", None, None),
    ],
    "preview": [
        ("node_id", "node_ids", None, "The node(s) to preview"),
        *PROJECT_ROWS,
        ("recompile", "flag", True, None),
        ("limit", "int", 100, None),
        ("deferral_target_dir", "opt_text", None, None),
    ],
    "parse": PROJECT_ROWS,
    "compile": [
        ("node_id", "node_ids", None, "The node(s) to preview"),
        *PROJECT_ROWS,
        ("predecessor_depth", "int", 0, None),
        ("successor_depth", "int", 0, None),
        ("deferral_target_dir", "opt_text", None, None),
    ],
    "docs-generate": PROJECT_ROWS,
    "get": PROJECT_ROWS,
    "write-yaml": [
        ("yaml_file_path", "text", None, "The schema YAML file to edit."),
        ("data", "opt_text", None, DATA_HELP),
        ("file", "opt_text", None, FILE_HELP),
    ],
    "dbt": [*PROJECT_ROWS, ("force_terminal", "flag", True, None)],
    "install-dbt": [("dialect", "dialect", None, None), ("version", "version", None, None)],
    "ci": [
        ("org_id", "text", None, None),
        ("github_token", "text", None, None),
        ("token", "text", None, None),
    ],
    "refresh": [
        ("org_id", "text", None, None),
        ("github_token", "text", None, None),
        ("token", "text", None, None),
    ],
    "slim-ci": [
        ("project_dir", "text", None, None),
        ("target_dir", "text", None, None),
        ("artifacts_dir_main", "text", None, None),
        ("dialect", "dialect", None, None),
        ("version", "version", None, None),
        ("pr_id", "text", None, None),
        ("retry", "flag", False, None),
        ("artifacts_dir_last_run", "opt_text", None, None),
    ],
}
EXTRA_ARGS = {"get", "dbt"}


@pytest.fixture(scope="module")
def click_app():
    return typer.main.get_command(cli_main.app)


def test_commands_are_registered_in_table_order(click_app):
    assert list(click_app.commands) == list(EXPECTED)


@pytest.mark.parametrize("name", list(EXPECTED))
def test_click_view_matches_option_table(click_app, name):
    command = click_app.commands[name]
    own = [p for p in command.params if p.name != "help"]
    assert [p.name for p in own] == [row[0] for row in EXPECTED[name]]
    assert command.help is None and not command.short_help
    for param, (pname, kind, default, help_text) in zip(own, EXPECTED[name], strict=True):
        option = "--" + pname.replace("_", "-")
        if name in ("ci", "refresh") and pname in TOKEN_SETTINGS:
            assert param.envvar == TOKEN_SETTINGS[pname]
            assert param.show_envvar and not param.show_default
        else:
            assert not param.envvar
        if kind == "node_ids":
            assert param.param_type_name == "argument"
            assert param.required and param.nargs == -1
            assert param.help == help_text
            continue
        assert param.param_type_name == "option"
        assert param.opts == [option]
        assert not getattr(param, "prompt", None)
        assert (param.help or None) == help_text
        if kind == "flag":
            assert param.is_flag and param.secondary_opts == ["--no-" + pname.replace("_", "-")]
            assert param.default is default and not param.required
        elif kind == "int":
            assert param.type.name == "integer" and param.default == default
            assert not param.required
        elif kind == "list":
            assert param.multiple and not param.required
        elif kind == "opt_text":
            assert param.type.name == "text" and param.default is None and not param.required
        elif kind == "text":
            assert param.type.name == "text" and param.required
        else:
            expected = DIALECTS if kind == "dialect" else VERSIONS
            assert (
                list(param.type.choices) == expected
                or [getattr(c, "value", c) for c in param.type.choices] == expected
            )
            assert param.required and param.type.case_sensitive is not False
    settings = command.context_settings or {}
    if name in EXTRA_ARGS:
        assert settings == {
            "allow_extra_args": True,
            "ignore_unknown_options": True,
            "allow_interspersed_args": True,
        }
    else:
        assert not settings.get("allow_extra_args") and not settings.get("ignore_unknown_options")
    assert command.add_help_option is (name != "dbt")


def test_top_level_has_only_the_version_flag_and_help(click_app):
    names = {p.name for p in click_app.params}
    assert "version" in names
    version = next(p for p in click_app.params if p.name == "version")
    assert version.opts == ["--version"] and version.is_flag and version.is_eager
    assert not version.secondary_opts
