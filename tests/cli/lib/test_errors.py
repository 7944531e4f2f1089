"""Problem kinds, the problem record and the SQL context attached to it."""

import json
import multiprocessing
import pickle
import subprocess
import sys
import textwrap

import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lib.errors import (
    KestrovanCliError,
    KestrovanErrorType,
    build_sqlglot_context,
    format_jinja_sql,
)

KEYS = ["node_id", "type", "msg", "dialect", "context"]


def pushdown_projections():
    pass


def normalize():
    pass


RULES = [pushdown_projections, normalize]

# Blank lines, a line of two spaces, an indented line and one with trailing blanks.
ORDERS_SQL = "\nselect\n    id,\n\n    amount   \n  \nfrom raw.orders\n\n"
ORDERS_CONTEXT = {
    "sql": "select\n    id,\n    amount   \nfrom raw.orders",
    "adj_rules": "[pushdown_projections, normalize]",
}


def record(**overrides):
    values = dict(
        node_id="model.shop.orders",
        type=KestrovanErrorType.PARSE_ERROR,
        msg="could not parse",
        dialect=DBTDialect.SNOWFLAKE,
    )
    values.update(overrides)
    return KestrovanCliError(**values)


def test_error_types_are_their_texts_in_declaration_order():
    assert [(m.name, m.value) for m in KestrovanErrorType] == [
        ("FILE_NOT_FOUND", "FileNotFoundError"),
        ("DATABASE_ERROR", "DatabaseError"),
        ("OPTIMIZE_ERROR", "OptimizeError"),
        ("PARSE_ERROR", "ParseError"),
        ("CYCLE_ERROR", "CycleError"),
        ("NO_CONTENTS_ERROR", "NoContentsError"),
        ("MISCELLANEOUS_ERROR", "MiscellaneousError"),
    ]
    assert KestrovanErrorType.CYCLE_ERROR == "CycleError"
    assert json.dumps(KestrovanErrorType.CYCLE_ERROR) == '"CycleError"'
    assert KestrovanErrorType("ParseError") is KestrovanErrorType.PARSE_ERROR


def test_constructor_takes_values_by_position_or_name():
    by_position = KestrovanCliError("", KestrovanErrorType.CYCLE_ERROR, None, DBTDialect.DUCKDB)
    assert (by_position.node_id, by_position.type, by_position.msg) == ("", "CycleError", None)
    assert by_position.dialect is DBTDialect.DUCKDB
    assert by_position.context is None

    context = {"sql": "select 1", "adj_rules": "[]"}
    by_name = KestrovanCliError(
        context=context,
        dialect=DBTDialect.BIGQUERY,
        msg="m",
        type=KestrovanErrorType.DATABASE_ERROR,
        node_id="model.a",
    )
    assert by_name.to_dict() == {
        "node_id": "model.a",
        "type": "DatabaseError",
        "msg": "m",
        "dialect": "bigquery",
        "context": context,
    }


def test_to_dict_has_five_keys_in_order_and_json_shows_texts():
    out = record(msg=None).to_dict()
    assert list(out) == KEYS
    assert type(out["type"]) is str and out["type"] == "ParseError"
    assert out["dialect"] is DBTDialect.SNOWFLAKE
    assert json.dumps(out) == (
        '{"node_id": "model.shop.orders", "type": "ParseError", "msg": null, '
        '"dialect": "snowflake", "context": null}'
    )


def test_to_dict_is_a_new_mapping_each_time():
    error = record()
    first = error.to_dict()
    first["msg"] = "changed"
    assert error.to_dict()["msg"] == "could not parse"
    assert error.to_dict() is not error.to_dict()


def test_context_is_null_until_attached_and_empty_object_when_building_fails():
    error = record()
    assert json.loads(json.dumps(error.to_dict()))["context"] is None
    error.attach_context(None, [])
    assert json.dumps(error.to_dict()["context"]) == "{}"


def test_second_attach_replaces_the_first_context():
    error = record()
    assert error.attach_context(ORDERS_SQL, RULES) is None
    assert error.context == ORDERS_CONTEXT
    error.attach_context(sql="select 2", func_rules=[], format_sql=False)
    assert error.to_dict()["context"] == {"sql": "select 2", "adj_rules": "[]"}


def test_repr_renders_the_mapping_in_key_order():
    text = repr(record())
    positions = [text.index(f"'{key}'") for key in KEYS]
    assert positions == sorted(positions)
    assert "model.shop.orders" in text and "ParseError" in text


def test_record_pickles_whole():
    error = record(context={"sql": "select 1", "adj_rules": "[]"})
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is KestrovanCliError
    assert copy.to_dict() == error.to_dict()
    assert copy.type is KestrovanErrorType.PARSE_ERROR
    assert copy.dialect is DBTDialect.SNOWFLAKE


def _report_what_arrived(dialect, error, queue):
    queue.put(
        {
            "dialect_is_member": type(dialect).__name__ == "DBTDialect" and dialect == "postgres",
            "record_type": f"{type(error).__module__}.{type(error).__qualname__}",
            "json": json.dumps(error.to_dict()),
        }
    )


def test_dialect_and_record_reach_a_spawned_worker_intact():
    error = record(
        type=KestrovanErrorType.DATABASE_ERROR,
        dialect=DBTDialect.POSTGRES,
        context={"sql": "select é", "adj_rules": "[]"},
    )
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    worker = ctx.Process(target=_report_what_arrived, args=(DBTDialect.POSTGRES, error, queue))
    worker.start()
    try:
        seen = queue.get(timeout=120)
    finally:
        worker.join(timeout=60)
    assert worker.exitcode == 0
    assert seen == {
        "dialect_is_member": True,
        "record_type": "kestrovan.cli.lib.errors.KestrovanCliError",
        "json": json.dumps(error.to_dict()),
    }


@pytest.mark.parametrize(
    "sql",
    [ORDERS_SQL, ORDERS_SQL.replace("\n", "\r\n"), ORDERS_SQL.replace("\n", "\r")],
    ids=["lf", "crlf", "cr"],
)
def test_context_keeps_non_blank_lines_unchanged(sql):
    context = build_sqlglot_context(sql, RULES)
    assert context == ORDERS_CONTEXT
    assert list(context) == ["sql", "adj_rules"]


@pytest.mark.parametrize(
    "boundary", ["\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]
)
def test_every_line_boundary_splits(boundary):
    sql = f"select a{boundary}{boundary} {boundary}from t{boundary}"
    assert build_sqlglot_context(sql, [])["sql"] == "select a\nfrom t"


@pytest.mark.parametrize(
    "sql", ["", "\n", "   \n\t\n", "\u00a0\n\u3000\r\n \u2028", "\n\n\n"], ids=repr
)
def test_blank_sql_gives_empty_text_with_both_entries(sql):
    assert build_sqlglot_context(sql, []) == {"sql": "", "adj_rules": "[]"}


def test_line_with_a_visible_character_among_unicode_blanks_is_kept_whole():
    sql = "\u00a0 x\t\u3000\n\u00a0\t"
    assert build_sqlglot_context(sql, [])["sql"] == "\u00a0 x\t\u3000"


def test_rules_text_names_each_rule_in_order():
    def unnest_subqueries():
        pass

    assert (
        build_sqlglot_context("select 1", [normalize, unnest_subqueries, normalize])["adj_rules"]
        == "[normalize, unnest_subqueries, normalize]"
    )
    assert build_sqlglot_context("select 1", ())["adj_rules"] == "[]"
    assert build_sqlglot_context("select 1", iter([len]))["adj_rules"] == "[len]"


@pytest.mark.parametrize(
    "sql, rules",
    [
        (None, []),
        (b"select 1", []),
        (42, []),
        ("select 1", [object()]),  # a rule without a name
        ("select 1", None),
        ("select 1", 5),
    ],
    ids=["absent-sql", "bytes-sql", "int-sql", "nameless-rule", "no-rules", "rules-not-iterable"],
)
def test_failure_while_building_gives_the_empty_mapping(sql, rules):
    assert build_sqlglot_context(sql, rules) == {}


def test_sql_without_a_utf8_form_still_gets_its_context():
    # Text decoded with surrogate escapes (undecodable bytes in a model file) is still text.
    sql = "select '\udcff' as x\n\nfrom t"
    assert build_sqlglot_context(sql, []) == {
        "sql": "select '\udcff' as x\nfrom t",
        "adj_rules": "[]",
    }


def test_an_interrupt_while_building_is_not_swallowed():
    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        build_sqlglot_context("select 1", Interrupting())


def test_format_sql_lays_out_the_cleaned_text():
    context = build_sqlglot_context("\n\nselect a,b\n\nfrom t\n", [normalize], format_sql=True)
    assert context == {"sql": format_jinja_sql("select a,b\nfrom t"), "adj_rules": "[normalize]"}
    assert context["sql"] != "select a,b\nfrom t"


def test_text_the_formatter_rejects_stays_cleaned_and_unformatted():
    # An unmatched closing bracket is sqlfmt's own rejection (SqlfmtBracketError).
    context = build_sqlglot_context("\nselect 1)\n\n  \nfrom t\n", [], format_sql=True)
    assert context == {"sql": "select 1)\nfrom t", "adj_rules": "[]"}


def test_format_jinja_sql():
    assert format_jinja_sql("select a,b from t") == "select a, b from t\n"
    assert format_jinja_sql(sql="select 1)") == "select 1)"
    with pytest.raises(TypeError):
        format_jinja_sql(None)


def test_formatter_loads_on_first_use_and_its_absence_empties_the_context():
    script = textwrap.dedent(
        """
        import json, sys
        import kestrovan.cli.lib.errors as errors
        loaded_at_start = "sqlfmt" in sys.modules
        sys.modules["sqlfmt"] = None  # the formatter cannot be loaded
        unformatted = errors.build_sqlglot_context("select 1", [])
        formatted = errors.build_sqlglot_context("select 1", [], True)
        try:
            errors.format_jinja_sql("select 1")
            raised = None
        except ImportError as e:
            raised = type(e).__name__
        print(json.dumps([loaded_at_start, unformatted, formatted, raised]))
        """
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [
        False,
        {"sql": "select 1", "adj_rules": "[]"},
        {},
        "ModuleNotFoundError",
    ]
