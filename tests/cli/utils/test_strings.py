"""Text after a marker and four-space SQL indentation."""

import pytest

from kestrovan.cli.utils.strings import get_text_after, indent_sql


@pytest.mark.parametrize(
    "string, text, expected",
    [
        ("a=b=c", "=", "b=c"),
        ("abc", "=", ""),
        ("ab=", "=", ""),
        ("abc", "", "abc"),
        ("", "", ""),
        ("", "x", ""),
        ("=x", "=", "x"),
        (
            "Database Error in model x\n  relation missing  ",
            "Database Error",
            " in model x\n  relation missing  ",
        ),
        ("Zoë → ünïcode → end", " → ", "ünïcode → end"),
        ("case Marker marker", "marker", ""),
    ],
)
def test_get_text_after(string, text, expected):
    assert get_text_after(string, text) == expected


def test_get_text_after_takes_named_arguments():
    assert get_text_after(string="k: v", text=": ") == "v"


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("select 1\nfrom t\n", "    select 1\n    from t"),
        ("\n", "    "),
        ("a\r\nb", "    a\n    b"),
        ("a\rb\r", "    a\n    b"),
        ("a\n\nb", "    a\n    \n    b"),
        ("  select\n\tx", "      select\n    \tx"),
        ("a\vb\fc\x1cd\x1de\x1ef\x85g\u2028h\u2029i", "\n".join("    " + c for c in "abcdefghi")),
        ("select 1", "    select 1"),
        ("x\n\n", "    x\n    "),
    ],
    ids=repr,
)
def test_indent_sql(sql, expected):
    assert indent_sql(sql) == expected


@pytest.mark.parametrize("sql", ["", None])
def test_indent_sql_of_nothing_is_none(sql):
    assert indent_sql(sql=sql) is None
