"""SQL read with the Rust tokenizer gives the same trees as the pure Python one."""

import json
import subprocess
import sys

import sqlglot.tokens

from tests.helpers import cli_env

# Literals and comments of unusual shapes, each in a dialect that reads it.
CASES = [
    ("postgres", "select 'it''s', 'tab\there', a::int, b -> 'k', c ->> 'k' from t -- end"),
    (
        "duckdb",
        "select 1e-5, .5, 1.5e+3 as h, 'ünïcödé ✓' /* block ✓ */ as y, [1, 2][1] as l, "
        '{\'a\': 1} as s from "s"."t" -- trailing',
    ),
    (
        "duckdb",
        "/* lead */ with w as (select 1 as \"sum(x)\", 'a--b' as c, '/*x*/' as d) -- c1\n"
        "select * from w --c2",
    ),
    (
        "bigquery",
        "select r'raw\\d', b'bytes', \"\"\"triple 'quoted'\"\"\", t.c "
        "from `proj-1.ds.t` as t # hash comment",
    ),
    ("snowflake", 'select $1, \'it\\\'s\', "Quoted ""Name""" from t /* c */'),
    ("databricks", "select `tick col`, 'x\\'y', 1L, 2.5D from t -- x"),
    ("redshift", "select 'a' || 'b', \"sum(x)\" from t -- c"),
]

PROGRAM = """
import json
import sys
import sqlglot
import sqlglot.tokens
out = [repr(sqlglot.tokens.USE_RS_TOKENIZER)]
for dialect, sql in json.load(sys.stdin):
    out.append(repr(sqlglot.parse(sql, read=dialect)))
sys.stdout.write(json.dumps(out))
"""


def trees(setting):
    done = subprocess.run(
        [sys.executable, "-c", PROGRAM],
        input=json.dumps(CASES),
        env=cli_env({"SQLGLOTRS_TOKENIZER": setting}),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    used, *parsed = json.loads(done.stdout)
    return used, parsed


def test_rust_tokenizer_is_installed_and_used():
    assert sqlglot.tokens.USE_RS_TOKENIZER


def test_rust_and_python_tokenizers_give_the_same_trees():
    rust_used, rust = trees("1")
    python_used, python = trees("0")
    assert (rust_used, python_used) == ("True", "False")
    assert len(rust) == len(CASES)
    assert rust == python
