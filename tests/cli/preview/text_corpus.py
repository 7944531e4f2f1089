"""The text corpus of the preview check (tests/cli/preview/text_check.py): models of tricky text,
each written byte for byte as it stands here (no line-end translation): literals and quoted names
with line ends of every kind (LF, CR LF, a lone CR, and the Unicode ones no SQL reader takes for
line ends), quotes, backslashes, E-strings, comments holding quotes, nested comments, dollar quotes
with tags, Jinja emitting quotes and carriage returns, long lines, non-ASCII text, and models that
the warehouse refuses.

dbt renders a model through Jinja only when it holds Jinja; Jinja turns the line ends of the text
around its tags into line feeds, but not those that its own expressions emit. So a model without
Jinja keeps its carriage returns in the compiled SQL, and a model with Jinja keeps only those that
an expression writes.

Every model is judged on DuckDB and on PostgreSQL; those that use a backslash are judged once more
on a PostgreSQL database set to standard_conforming_strings = off, where a backslash escapes in
every string literal."""

import pytest

# A line of 60,000 characters, a literal of 2,000 lines.
LONG = "x" * 60_000
MANY_LINES = "\n".join(f"  line {i} it''s" for i in range(2000))

# name: (model text, tags). Tags: "backslash" (judged under the legacy string rule too).
MODELS = {
    # Parents of the models that read another model.
    "base": ("select 'base\n  row' as s, 1 as n\n", ()),
    "name_cr": ('select 1 as "a\rb", 2 as plain\n', ()),
    "alias_my": ("{{ config(alias='my') }}select 'mine' as only_here\n", ()),
    # Line ends in literals.
    "lf_literal": ("select 'line1\nline2' as s\n", ()),
    "crlf_literal": ("select 'line1\r\nline2' as s\r\n", ()),
    "cr_literal": ("select 'line1\rline2' as s\r", ()),
    "mixed_breaks_literal": ("select 'a\nb\r\nc\rd' as s\n", ()),
    "crlf_outside_literals": ("select 'x' as s,\r\n       'y' as t\r\n", ()),
    "cr_outside_literals": ("select 'x' as s,\r       'y' as t\r", ()),
    "crlf_with_jinja": ("select s, 'line1\r\nline2' as t\r\nfrom {{ ref('base') }}\r\n", ()),
    "jinja_cr": ("select 'a{{ \"\\r\" }}b' as s\n", ()),
    "jinja_crlf_compared": (
        "select 'a{{ \"\\r\\n\" }}b' as s, 'a{{ \"\\r\\n\" }}b' = 'a\nb' as same\n",
        (),
    ),
    "break_first_in_literal": ("select '\n  indented' as s\n", ()),
    "break_last_in_literal": ("select 'x\n' as s\n", ()),
    "blank_lines_in_literal": ("select 'a\n\n\n  b' as s\n", ()),
    "leading_blanks_in_literal": ("select '  a\n    b\n      c' as s\n", ()),
    "tabs_in_literal": ("select 'a\n\tb\n\t\tc' as s\n", ()),
    "length_crlf": ("select length('a\r\nb') as n\r\n", ()),
    "cr_compared_with_lf": ("select 'a\rb' = 'a\nb' as same\n", ()),
    "indented_query": ("    select\n        'a\n  b' as s\n    from (select 1) as one\n", ()),
    # Line ends in quoted names.
    "name_lf": ('select 1 as "a\nb"\n', ()),
    "name_crlf": ('select 1 as "a\r\nb"\r\n', ()),
    "name_lone_cr": ('select 1 as "x\ry"\n', ()),
    "name_jinja_cr": ("select 1 as \"x{{ '\\r' }}y\"\n", ()),
    "reads_name_cr": ("select \"a{{ '\\r' }}b\" as v from {{ ref('name_cr') }}\n", ()),
    "reads_name_cr_as_lf": ("select \"a\nb\" as v from {{ ref('name_cr') }}\n", ()),
    # Quotes.
    "doubled_quotes": ("select 'it''s' as s, '''' as q, '''''' as qq\n", ()),
    "quote_after_break": ("select 'a\n''b''\n  c' as s\n", ()),
    "double_quotes_in_literal": ("select 'say \"hi\"\n  there' as s\n", ()),
    "single_quote_in_name": ('select 1 as "it\'s\n  x"\n', ()),
    "doubled_double_quote_in_name": ('select 1 as "a""b\n  c"\n', ()),
    "blanks_and_case_in_names": ('select 1 as "Mixed Case  Name", 2 as "   lead", 3 as tail\n', ()),
    "quotes_only": ("select '''' || '\"' || '''\"''' as s\n", ()),
    "names_folded": ('select 1 as "UPPER", 2 as lower, 3 as "MiXeD", 4 as MiXeD2\n', ()),
    # Backslashes in standard strings: no escape.
    "backslash_literal": ("select 'a\\b\n  \\\\c' as s\n", ("backslash",)),
    "backslash_before_quote": ("select 'a\\' as s, 'next\n  line' as t\n", ("backslash",)),
    "backslash_at_line_end": ("select 'a\\\n  b' as s\n", ("backslash",)),
    "backslash_n_text": ("select 'a\\nb\\tc' as s\n", ("backslash",)),
    "backslash_in_name": ("select 1 as \"a\\\", 'b\n  c' as t\n", ("backslash",)),
    "backslash_quote_quote": ("select 'x\\''' as s, 'y\n  z' as t\n", ("backslash",)),
    "backslash_escaped_quotes": ("select 'a\\'b\n  c\\'d' as s\n", ("backslash",)),
    # E-strings: backslash escapes.
    "e_string_escapes": ("select E'a\\nb\\tc' as s\n", ("backslash",)),
    "e_string_quote": ("select E'it\\'s\n  x' as s\n", ("backslash",)),
    "e_string_backslash_end": ("select E'a\\\\' as s, 'b\n  c' as t\n", ("backslash",)),
    "e_string_lower_case": ("select e'x\\'y\n  z' as s\n", ("backslash",)),
    "e_string_octal_hex": ("select E'\\101\\x42\\u00e9' as s\n", ("backslash",)),
    "e_after_name": ("select 1 as e, 'a\\' as s, 'b\n  c' as t\n", ("backslash",)),
    "unicode_escape_string": ("select U&'d\\0061t\\+000061\n  x' as s\n", ("backslash",)),
    # Comments.
    "line_comment_quote": ("select 'a\n  b' as s -- it's a comment\n     , 'c\n  d' as t\n", ()),
    "block_comment_quote": ("select /* it's */ 'a\n  b' as s\n", ()),
    "nested_block_comment": ("select /* outer /* it's */ still ' in */ 'a\n  b' as s\n", ()),
    "comment_double_quote": ("select 1 as n -- \"unclosed\n, 'x\n  y' as s\n", ()),
    "comment_marks_in_literals": (
        "select '-- no comment\n  x' as s, '/* nor this\n  y' as t\n",
        (),
    ),
    "comment_at_end_no_break": ("select 'x\n  y' as s -- the end", ()),
    "comment_ended_by_cr": ("select 'x' as s -- note\r, 'y\n  z' as t\n", ()),
    "comment_ended_by_crlf": ("select 'x' as s -- it's\r\n, 'y' as t\r\n", ()),
    "comment_past_line_separator": (
        "select 1 as a -- note\u2028 still comment\n, 'b\n  c' as b\n",
        (),
    ),
    "comment_past_form_feed": ("select 1 as a -- x\x0c y\x0b z\n, 2 as b\n", ()),
    "block_comment_crlf": ("select /* a\r\n it's */ 'x' as s\r\n", ()),
    "comment_marks_as_names": ('select 1 as "/*", 2 as "--", \'x\n  y\' as s\n', ()),
    "jinja_comment_quote": ("select 'a\n  b' as s {# it's #}\n", ()),
    "block_comment_star_slash_literal": ("select /* '*/ 'a\n  b' as s /* ' */\n", ()),
    # Dollar quotes.
    "dollar_plain": ("select $$it's\n  x$$ as s\n", ()),
    "dollar_tag": ("select $tag$a $$ b\n  c$tag$ as s\n", ()),
    "dollar_tags_nested": ("select $a$ $b$ x $b$\n  y $a$ as s\n", ()),
    "dollar_non_ascii_tag": ("select $é$x\n  y$é$ as s\n", ()),
    "dollar_in_name": ("select 1 as a$b$c, 'x\n  y' as s\n", ()),
    "dollar_after_name": ("select 1 as x$, 'y\n  z' as s\n", ()),
    "dollar_crlf": ("select $$a\r\nb$$ as s\r\n", ()),
    "dollar_in_literal": ("select '$$' as s, 'a\n  b' as t\n", ()),
    "dollar_tag_with_quotes": ('select $q$it\'s "x"\n  $q$ as s\n', ()),
    "dollar_tag_underscore_digit": ("select $_1$a\n  b$_1$ as s\n", ()),
    # Jinja writing quotes and line ends.
    "jinja_doubled_quote": ("select '{{ \"it''s\" }}' as s\n", ()),
    "jinja_writes_literal": ("select {{ \"'a\\nb'\" }} as s\n", ()),
    "jinja_set_block": ("{% set s %}x\n  y{% endset %}select '{{ s }}' as s\n", ()),
    "jinja_loop": (
        "select {% for i in range(3) %}'v{{ i }}\n  w' as c{{ i }}"
        "{% if not loop.last %}, {% endif %}{% endfor %}\n",
        (),
    ),
    "jinja_raw": ("select {% raw %}'{{ x }}\n  {% y %}'{% endraw %} as s\n", ()),
    "jinja_escapes_quote": ("select '{{ \"a'b\" | replace(\"'\", \"''\") }}' as s\n", ()),
    "jinja_trims_blanks": ("select 'a\n  {{- ' b' }}' as s\n", ()),
    "jinja_crlf_file": ("select 'a\r\n{{ 'x' }}\r\n' as s\r\n", ()),
    "jinja_cr_in_name_and_value": ('select \'v{{ "\\r" }}\' as "n{{ "\\r\\n" }}"\n', ()),
    # Long lines.
    "long_literal": (f"select '{LONG}' as s\n", ()),
    "long_line_of_literals": (
        "select " + ", ".join(f"'v{i}''q' as c{i}" for i in range(300)) + "\n",
        (),
    ),
    "many_lines_literal": (f"select '{MANY_LINES}' as s\n", ()),
    "long_name": ('select 1 as "' + "n" * 60 + '"\n', ()),
    "long_name_non_ascii": ('select 1 as "' + "é" * 40 + '"\n', ()),
    "long_crlf_literal": ("select '" + "\r\n".join(["row"] * 500) + "' as s\r\n", ()),
    # Text beyond ASCII.
    "accents": ("select 'café\n  naïve' as s, 'Ünïcödé' as \"größe\"\n", ()),
    "cjk": ("select '漢字\n  かな' as \"列\"\n", ()),
    "emoji": ("select '😀 👍🏽\n  👨‍👩‍👧' as \"emoji😀\"\n", ()),
    "right_to_left": ("select 'שלום\n  مرحبا' as s\n", ()),
    "combining_and_nbsp": ("select 'e\u0301' as s, '\u00a0nbsp\u00a0' as t\n", ()),
    "zero_width": ("select 'a\u200bb\u200d' as s\n", ()),
    "line_separators_in_literal": ("select 'a\u2028b\u2029c' as s\n", ()),
    "next_line_in_literal": ("select 'a\u0085b' as s\n", ()),
    "vertical_tab_form_feed_in_literal": ("select 'a\x0bb\x0cc' as s\n", ()),
    "non_ascii_comment": ("select 1 as n -- ünïcödé 'quote'\n", ()),
    "line_separator_in_name": ('select 1 as "a\u2028b"\n', ()),
    # Queries around the literals.
    "cte_literals": (
        "with t as (\n  select 'a\n  b' as s\n)\nselect s, 'c\n  d' as u from t\n",
        (),
    ),
    "union_literals": ("select 'x\n  1' as s\nunion all\nselect 'y\n  2'\n", ()),
    "values_rows": ("select * from (values ('a\n  b', 1), ('it''s', 2)) as v(s, n)\n", ()),
    "reads_base": ("select s, 'lit\n  x' as t from {{ ref('base') }}\n", ()),
    "case_literals": ("select case when 1 = 1 then 'yes\n  it''s' else 'no' end as s\n", ()),
    "concatenated_break": ("select 'a' || '\n' || '  b' as s\n", ()),
    "adjacent_literals": ("select 'a'\n'b' as s\n", ()),
    "adjacent_literals_cr": ("select 'a'\r'b' as s\n", ()),
    "adjacent_literals_comment": ("select 'a' -- c\n'b' as s\n", ()),
    "no_rows": ("select 'x\n  y' as s where 1 = 0\n", ()),
    "nulls": ("select cast(null as varchar) as s, 'n\n  ull' as t\n", ()),
    "numbers_and_booleans": ("select 42 as n, true as b, 'a\n  b' = 'a\n  b' as same\n", ()),
    "ordered_rows": ("select s from (values ('b\n  2'), ('a\n  1')) as v(s) order by s\n", ()),
    "more_rows_than_the_limit": (
        "select 'row\n  ' || i as s, i from generate_series(1, 150) as g(i) order by i\n",
        (),
    ),
    "trailing_semicolon_comment": ("select 'x\n  y' as s\n-- ;\n", ()),
    # Refused by the warehouse: by its parser, its binder, or only when the query runs.
    "refused_missing_table": ("select 'a\n  b' as s from no_such_table_here\n", ()),
    "refused_unclosed_literal": ("select 'a\n  b as s\n", ()),
    "refused_unknown_function": ("select no_such_function('a\n  b') as s\n", ()),
    "refused_at_run_time": ("select cast('x\n  y' as integer) as n\n", ()),
    "refused_comma": ("select 'a\n  b' as s,\nfrom (select 1) as one\n", ()),
    "refused_literal_in_comment": ("select /* 'a */ b' as s\n", ()),
    # Relations named with marks that SQL quotes.
    "alias_dot": ("{{ config(alias='my.table') }}select 'dotted' as s, 2 as n\n", ()),
    "alias_quote": ("{{ config(alias=\"it's\") }}select 'quoted' as s\n", ()),
    "alias_blank_and_case": ("{{ config(alias='Mixed Case') }}select 'spaced' as s\n", ()),
}

# The models judged on each warehouse.
WAREHOUSES = ("duckdb", "postgres", "postgres_legacy")


def models_of(warehouse):
    if warehouse == "postgres_legacy":
        return sorted(name for name, (_, tags) in MODELS.items() if "backslash" in tags)
    return sorted(MODELS)


# What the check finds wrong today, by warehouse, command and model, with why: expected to fail
# (strictly, so that the entry goes with its mend). Nothing is known wrong.
KNOWN_FAULTS = {}


def cases(command):
    """Every model of every warehouse as a test case of `command`, those of KNOWN_FAULTS
    expected to fail. The cases of one warehouse share a worker, which builds its corpus once."""
    out = []
    for warehouse in WAREHOUSES:
        for name in models_of(warehouse):
            marks = [pytest.mark.xdist_group(f"text_corpus_{warehouse}")]
            fault = KNOWN_FAULTS.get((warehouse, command, name))
            if fault:
                marks.append(pytest.mark.xfail(strict=True, reason=fault))
            out.append(pytest.param(warehouse, name, id=f"{warehouse}-{name}", marks=marks))
    return out
