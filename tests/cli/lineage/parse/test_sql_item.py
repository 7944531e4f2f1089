"""The SQL of one model: placeholders written in, parsed in the warehouse's dialect, qualified
and optimised (a rule that breaks inside the library left out); problems become records that show
real relation names, never a placeholder, and never stop the other models."""

import contextlib
import json
import sys

import pytest
import sqlglot
from sqlglot import exp
from sqlglot.errors import OptimizeError

import kestrovan.cli.lineage.parse as parse
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lib.errors import KestrovanErrorType
from kestrovan.cli.lineage.lineage import get_lineage
from kestrovan.cli.lineage.parse import process_sql_item
from tests.cli.lineage.parse_projects import open_built
from tests.cli.lineage.projects import faults, pivot_star, records, text_positions
from tests.helpers import one_json_line, project_options, run_cli

RULE_NAMES = (
    "[pushdown_projections, normalize, unnest_subqueries, pushdown_predicates, "
    "optimize_joins, eliminate_subqueries, merge_subqueries, eliminate_joins, "
    "eliminate_ctes, quote_identifiers]"
)


def identifiers(tree):
    return list(tree.find_all(exp.Identifier))


def has_comments(tree):
    return any(node.comments for node in tree.find_all(exp.Expression))


def process(k, v, dialect, find_replace, schema, lookup=None, **kwargs):
    errors = []
    lookup = lookup if lookup is not None else {k: "model.shop.it"}
    trees, sqls, returned = process_sql_item(
        k, v, dialect, find_replace, schema, errors, lookup, **kwargs
    )
    assert returned is errors
    assert trees.keys() == sqls.keys()
    return trees, sqls, errors


def only(mapping):
    assert len(mapping) == 1
    return next(iter(mapping.values()))


SF_FIND_REPLACE = {
    "RAW.SHOP.ORDERS": "RAW_____SHOP_____ORDERS",
    "ANALYTICS.DBT_PROD.CUSTOMER_TOTALS": "ANALYTICS_____DBT_PROD_____CUSTOMER_TOTALS",
}


SF_SCHEMA = {"RAW_____SHOP_____ORDERS": {"ID": "NUMBER", "AMOUNT": "NUMBER", "STATUS": "TEXT"}}


def test_snowflake_model():
    sql = (
        "-- totals per order\n"
        "select *, 'abc' as tag\n"
        'from "RAW"."SHOP"."ORDERS"\n'
        "where status = 'done'\n"
    )
    trees, sqls, errors = process(
        "ANALYTICS.DBT_PROD.CUSTOMER_TOTALS", sql, DBTDialect.SNOWFLAKE, SF_FIND_REPLACE, SF_SCHEMA
    )
    assert errors == []
    # The quoted table reference is matched once re-rendered without quotes; the catalog
    # columns expand the star; literals and comments read in upper case.
    assert sqls == {
        "ANALYTICS_____DBT_PROD_____CUSTOMER_TOTALS": (
            "/* TOTALS PER ORDER */ SELECT RAW_____SHOP_____ORDERS.ID AS ID, "
            "RAW_____SHOP_____ORDERS.AMOUNT AS AMOUNT, RAW_____SHOP_____ORDERS.STATUS AS STATUS, "
            "'ABC' AS TAG FROM RAW_____SHOP_____ORDERS AS RAW_____SHOP_____ORDERS "
            "WHERE RAW_____SHOP_____ORDERS.STATUS = 'DONE'"
        )
    }
    tree = only(trees)
    assert not has_comments(tree)
    assert not any(i.quoted for i in identifiers(tree))
    assert tree.sql("snowflake") == only(sqls).replace("/* TOTALS PER ORDER */ ", "")


def test_snowflake_quoted_identifiers_come_out_unquoted():
    sql = 'select "Amount" as "Total" from RAW.SHOP.ORDERS'
    trees, sqls, errors = process("X", sql, DBTDialect.SNOWFLAKE, SF_FIND_REPLACE, {})
    assert only(sqls) == (
        "SELECT RAW_____SHOP_____ORDERS.AMOUNT AS TOTAL "
        "FROM RAW_____SHOP_____ORDERS AS RAW_____SHOP_____ORDERS"
    )
    assert not any(i.quoted for i in identifiers(only(trees)))


def test_snowflake_quoted_relation_name_is_matched():
    # With quoting turned on dbt renders "RAW"."SHOP"."ORDERS" as the relation name; the text is
    # re-rendered without table quotes before the substitution, so the name is matched unquoted.
    find_replace = {'"RAW"."SHOP"."ORDERS"': "RAW_____SHOP_____ORDERS"}
    trees, sqls, errors = process(
        "X", 'select id from "RAW"."SHOP"."ORDERS"', DBTDialect.SNOWFLAKE, find_replace, {}
    )
    assert errors == []
    assert only(sqls) == (
        "SELECT RAW_____SHOP_____ORDERS.ID AS ID "
        "FROM RAW_____SHOP_____ORDERS AS RAW_____SHOP_____ORDERS"
    )


BQ_FIND_REPLACE = {
    "`raw-data`.`shop`.`orders`": "shop_____orders",
    "`my-project`.`sales`.`order-lines`": "sales_____orderlines",
}


BQ_SCHEMA = {"shop_____orders": {"id": "int64", "amount": "numeric"}}


def test_bigquery_model():
    sql = (
        "-- lines of `raw-data`.`shop`.`orders`\n"
        "SELECT id, amount, 'aBc' AS tag, 'from `raw-data`.`shop`.`orders`' AS origin\n"
        "FROM `raw-data`.`shop`.`orders`\n"
    )
    trees, sqls, errors = process(
        "`my-project`.`sales`.`order-lines`", sql, DBTDialect.BIGQUERY, BQ_FIND_REPLACE, BQ_SCHEMA
    )
    assert errors == []
    # Case as written; the relation name is replaced in literals and comments too.
    assert sqls == {
        "sales_____orderlines": (
            "/* lines of shop_____orders */ SELECT shop_____orders.id AS id, "
            "shop_____orders.amount AS amount, 'aBc' AS tag, 'from shop_____orders' AS origin "
            "FROM shop_____orders AS shop_____orders"
        )
    }
    assert not any(i.quoted for i in identifiers(only(trees)))


def test_databricks_model():
    find_replace = {
        "`main`.`sales`.`stg_orders`": "sales_____stg_orders",
        "`landing`.`orders`": "landing_____orders",
    }
    sql = "select id, `amount` from `landing`.`orders` where status = 'Completed'"
    trees, sqls, errors = process(
        "`main`.`sales`.`stg_orders`",
        sql,
        DBTDialect.DATABRICKS,
        find_replace,
        {"landing_____orders": {"id": "bigint"}},
    )
    assert errors == []
    assert sqls == {
        "sales_____stg_orders": (
            "SELECT landing_____orders.id AS id, landing_____orders.amount AS amount "
            "FROM landing_____orders AS landing_____orders "
            "WHERE landing_____orders.status = 'Completed'"
        )
    }


PG_FIND_REPLACE = {
    '"shop"."raw"."orders"': "shop_____raw_____orders",
    '"shop"."analytics"."stg_orders"': "shop_____analytics_____stg_orders",
}


PG_SCHEMA = {"shop_____raw_____orders": {"id": "integer", "amount": "numeric", "status": "text"}}


@pytest.mark.parametrize("dialect", [DBTDialect.POSTGRES, DBTDialect.REDSHIFT, DBTDialect.DUCKDB])
def test_lower_case_dialects(dialect):
    sql = (
        '/* From "shop"."raw"."orders" */\n'
        'SELECT id, Amount, \'ABC\' AS "Tag"\nFROM "shop"."raw"."orders"\n'
        "WHERE Status <> 'DRAFT'"
    )
    trees, sqls, errors = process(
        '"shop"."analytics"."stg_orders"', sql, dialect, PG_FIND_REPLACE, PG_SCHEMA
    )
    assert errors == []
    # Lower case throughout; identifiers quoted by the optimiser and not un-quoted afterwards.
    assert sqls == {
        "shop_____analytics_____stg_orders": (
            '/* from shop_____raw_____orders */ SELECT "shop_____raw_____orders"."id" AS "id", '
            '"shop_____raw_____orders"."amount" AS "amount", \'abc\' AS "tag" '
            'FROM "shop_____raw_____orders" AS "shop_____raw_____orders" '
            'WHERE "shop_____raw_____orders"."status" <> \'draft\''
        )
    }
    assert all(i.quoted for i in identifiers(only(trees)))
    assert not has_comments(only(trees))


def test_an_earlier_relation_name_rewrites_part_of_a_later_one():
    find_replace = {
        "shop.main.orders": "first_____placeholder",
        "shop.main.orders_archive": "second_____placeholder",
    }
    _, sqls, errors = process(
        "k", "select id from shop.main.orders_archive", DBTDialect.DUCKDB, find_replace, {}
    )
    assert errors == []
    assert only(sqls) == (
        'SELECT "first_____placeholder_archive"."id" AS "id" '
        'FROM "first_____placeholder_archive" AS "first_____placeholder_archive"'
    )


def test_a_relation_name_in_another_case_is_not_matched():
    # Substitution comes before the case change, so it matches the case as written.
    _, sqls, _ = process(
        "k", 'select id from "SHOP"."RAW"."ORDERS"', DBTDialect.POSTGRES, PG_FIND_REPLACE, PG_SCHEMA
    )
    assert "shop_____raw_____orders" not in only(sqls)
    assert '"shop"."raw"."orders"' in only(sqls)


def test_a_relation_name_without_a_placeholder_keys_the_maps_itself():
    trees, sqls, _ = process(
        "analysis_without_relation",
        "select 1 as one",
        DBTDialect.POSTGRES,
        PG_FIND_REPLACE,
        PG_SCHEMA,
    )
    assert list(sqls) == list(trees) == ["analysis_without_relation"]


def test_only_schema_of_named_placeholders_is_used():
    schema = dict(PG_SCHEMA, shop_____analytics_____stg_orders={"order_id": "integer"})
    # A CTE named like a catalogued relation without the separator gets nothing from the schema.
    sql = 'with orders as (select * from "shop"."raw"."orders") select * from orders'
    _, sqls, errors = process("k", sql, DBTDialect.POSTGRES, PG_FIND_REPLACE, schema)
    assert errors == []
    assert only(sqls) == (
        'SELECT "shop_____raw_____orders"."id" AS "id", '
        '"shop_____raw_____orders"."amount" AS "amount", '
        '"shop_____raw_____orders"."status" AS "status" '
        'FROM "shop_____raw_____orders" AS "shop_____raw_____orders"'
    )


def test_without_full_optimisation_the_tree_is_only_qualified():
    sql = (
        'with unused as (select 1 as one), o as (select id from "shop"."raw"."orders") '
        "select id from o"
    )
    trees, sqls, errors = process(
        "k", sql, DBTDialect.POSTGRES, PG_FIND_REPLACE, PG_SCHEMA, full_optimize=False
    )
    assert errors == []
    assert only(sqls) == (
        "WITH unused AS (SELECT 1 AS one), o AS (SELECT shop_____raw_____orders.id AS id "
        "FROM shop_____raw_____orders AS shop_____raw_____orders) SELECT o.id AS id FROM o"
    )


def test_qualification_findings_keep_the_model():
    sql = (
        'select id, nickname from "shop"."raw"."orders" as o '
        'join "shop"."analytics"."stg_orders" as s on o.id = s.order_id'
    )
    schema = dict(PG_SCHEMA, shop_____analytics_____stg_orders={"order_id": "integer"})
    trees, sqls, errors = process(
        '"shop"."analytics"."stg_orders"',
        sql,
        DBTDialect.POSTGRES,
        PG_FIND_REPLACE,
        schema,
        lookup={'"shop"."analytics"."stg_orders"': "model.shop.stg"},
    )
    # The working text (lower case), with the relation names in place of their placeholders.
    working_text = (
        'select id, nickname from "shop"."raw"."orders" as o '
        'join "shop"."analytics"."stg_orders" as s on o.id = s.order_id'
    )
    assert [e.to_dict() for e in errors] == [
        {
            "node_id": "model.shop.stg",
            "type": "OptimizeError",
            "msg": msg,
            "dialect": DBTDialect.POSTGRES,
            "context": {"sql": working_text, "adj_rules": RULE_NAMES},
        }
        for msg in (
            "Column 'nickname' could not be resolved in main clause. Please qualify this column.",
            "Ambiguous column 'nickname' in main clause. Please qualify this column.",
        )
    ]
    assert list(sqls) == ["shop_____analytics_____stg_orders"]


def test_snowflake_findings_carry_the_upper_case_text():
    sql = "select nickname from RAW.SHOP.ORDERS join (select 1 as k) as x on true"
    _, sqls, errors = process(
        "X", sql, DBTDialect.SNOWFLAKE, SF_FIND_REPLACE, SF_SCHEMA, full_optimize=False
    )
    assert sqls
    # The stale catalog is not a finding: the second pass resolves the column.
    assert errors == []
    sql = "select nickname from RAW.SHOP.ORDERS join ANALYTICS.DBT_PROD.CUSTOMER_TOTALS on true"
    schema = dict(SF_SCHEMA, ANALYTICS_____DBT_PROD_____CUSTOMER_TOTALS={"TOTAL": "NUMBER"})
    _, sqls, errors = process(
        "X", sql, DBTDialect.SNOWFLAKE, SF_FIND_REPLACE, schema, full_optimize=False
    )
    assert [e.msg for e in errors] == [
        "Column 'NICKNAME' could not be resolved in main clause. Please qualify this column.",
        "Ambiguous column 'NICKNAME' in main clause. Please qualify this column.",
    ]
    assert {e.context["sql"] for e in errors} == {
        "SELECT NICKNAME FROM RAW.SHOP.ORDERS JOIN ANALYTICS.DBT_PROD.CUSTOMER_TOTALS ON TRUE"
    }
    assert {e.context["adj_rules"] for e in errors} == {"[]"}
    assert list(sqls) == ["X"]


def test_empty_sql_has_no_contents():
    trees, sqls, errors = process(
        '"shop"."analytics"."stg_orders"',
        "",
        DBTDialect.POSTGRES,
        PG_FIND_REPLACE,
        PG_SCHEMA,
        lookup={'"shop"."analytics"."stg_orders"': "model.shop.stg"},
    )
    assert (trees, sqls) == ({}, {})
    assert [e.to_dict() for e in errors] == [
        {
            "node_id": "model.shop.stg",
            "type": "NoContentsError",
            "msg": "Model has no contents",
            "dialect": DBTDialect.POSTGRES,
            "context": {"sql": "", "adj_rules": RULE_NAMES},
        }
    ]


def test_blank_sql_goes_to_the_parser():
    trees, sqls, errors = process("k", "  \n", DBTDialect.POSTGRES, PG_FIND_REPLACE, PG_SCHEMA)
    assert (trees, sqls) == ({}, {})
    assert [e.type for e in errors] == [KestrovanErrorType.PARSE_ERROR]


@pytest.mark.parametrize(
    "dialect, find_replace, sql, record_sql",
    [
        # Snowflake, first parse: the compiled SQL unchanged.
        (
            DBTDialect.SNOWFLAKE,
            SF_FIND_REPLACE,
            "select id from RAW.SHOP.ORDERS where (((",
            "select id from RAW.SHOP.ORDERS where (((",
        ),
        # Snowflake, second parse: the re-rendered text in upper case (a relation name is
        # shown as the text held it, without double quotes).
        (
            DBTDialect.SNOWFLAKE,
            {'"Raw".SHOP.ORDERS': "RAW_____SHOP_____ORDERS (("},
            'select id from "Raw".SHOP.ORDERS',
            "SELECT ID FROM RAW.SHOP.ORDERS",
        ),
        # BigQuery and Databricks: case as written.
        (
            DBTDialect.BIGQUERY,
            BQ_FIND_REPLACE,
            "Select id From `raw-data`.`shop`.`orders` Where (((",
            "Select id From `raw-data`.`shop`.`orders` Where (((",
        ),
        (
            DBTDialect.DATABRICKS,
            {"`landing`.`orders`": "landing_____orders"},
            "Select id From `landing`.`orders` Where (((",
            "Select id From `landing`.`orders` Where (((",
        ),
        # Every other dialect: in lower case.
        (
            DBTDialect.POSTGRES,
            PG_FIND_REPLACE,
            'Select id From "shop"."raw"."orders" Where (((',
            'select id from "shop"."raw"."orders" where (((',
        ),
        (
            DBTDialect.REDSHIFT,
            PG_FIND_REPLACE,
            'Select id From "shop"."raw"."orders" Where (((',
            'select id from "shop"."raw"."orders" where (((',
        ),
    ],
)
def test_parse_error_records_carry_the_working_text(dialect, find_replace, sql, record_sql):
    trees, sqls, errors = process("k", sql, dialect, find_replace, {}, lookup={"k": "model.a.k"})
    assert (trees, sqls) == ({}, {})
    (record,) = errors
    assert record.type is KestrovanErrorType.PARSE_ERROR
    assert record.node_id == "model.a.k" and record.dialect is dialect
    assert record.context == {"sql": record_sql, "adj_rules": RULE_NAMES}


def test_optimize_error_record():
    trees, sqls, errors = process(
        "k",
        'select o.* from "shop"."raw"."orders"',
        DBTDialect.POSTGRES,
        PG_FIND_REPLACE,
        PG_SCHEMA,
        full_optimize=False,
    )
    assert (trees, sqls) == ({}, {})
    assert [(e.type, e.msg, e.context) for e in errors] == [
        (
            KestrovanErrorType.OPTIMIZE_ERROR,
            "Unknown table: o",
            {"sql": 'select o.* from "shop"."raw"."orders"', "adj_rules": "[]"},
        )
    ]


class UnreadableColumns(dict):
    """A catalog entry whose columns cannot be read."""

    def __init__(self, error):
        super().__init__(id="integer")
        self.error = error

    def _fail(self, *args):
        raise self.error

    items = keys = __iter__ = _fail


def test_any_other_error_is_a_miscellaneous_record_that_says_what_could_not_be_done():
    # The program's own error text means nothing to the model's author: the record says which
    # step could not be done.
    schema = {"RAW_____SHOP_____ORDERS": UnreadableColumns(RuntimeError("catalog unreadable"))}
    trees, sqls, errors = process(
        "k", "select * from RAW.SHOP.ORDERS", DBTDialect.SNOWFLAKE, SF_FIND_REPLACE, schema
    )
    assert (trees, sqls) == ({}, {})
    assert [(e.type, e.msg, e.context["sql"]) for e in errors] == [
        (
            KestrovanErrorType.MISCELLANEOUS_ERROR,
            "The columns of the model's SQL could not be qualified",
            "SELECT * FROM RAW.SHOP.ORDERS",
        )
    ]


def test_an_interrupt_is_not_a_problem_record():
    schema = {"RAW_____SHOP_____ORDERS": UnreadableColumns(KeyboardInterrupt())}
    errors = []
    with pytest.raises(KeyboardInterrupt):
        process_sql_item(
            "k",
            "select * from RAW.SHOP.ORDERS",
            DBTDialect.SNOWFLAKE,
            SF_FIND_REPLACE,
            schema,
            errors,
            {"k": "model.a.k"},
        )
    assert errors == []


def test_records_are_appended_to_the_shared_list():
    errors = ["earlier record"]
    trees, sqls, returned = process_sql_item(
        "k", "", DBTDialect.DUCKDB, {}, {}, errors, {"k": "model.a.k"}
    )
    assert returned is errors and errors[0] == "earlier record" and len(errors) == 2


@pytest.mark.parametrize(
    "dialect, relation",
    [
        ("duckdb", '"shapes"."main"."stg_orders"'),
        ("postgres", '"shop"."analytics"."stg_customers"'),
        # Double-quoted names are strings to BigQuery: its placeholder keeps the quotes of each
        # part, and the parser's marks fall between them.
        ("bigquery", '"db"."main"."stg_orders"'),
        ("snowflake", "ANALYTICS.DBT_PROD.STG_ORDERS"),
    ],
)
def test_no_record_text_holds_a_placeholder_even_where_an_excerpt_cuts_one(dialect, relation):
    placeholder = parse.relation_placeholder(relation, dialect)
    working = (lambda text: text) if dialect == "bigquery" else str.lower
    cut_before = 0
    for pad in range(0, 130):
        for sql in [
            f"select c.id, {'x' * pad} ( from {relation} as c join {relation} as k on c.id = k.id",
            f"select c.id from {relation} as c join {relation} as k on c.id = k.id{' y' * pad} (",
            f"select {'z' * pad} from {relation} as c where 'unterminated",
        ]:
            if dialect != "snowflake":
                try:
                    sqlglot.parse_one(working(sql.replace(relation, placeholder)), read=dialect)
                except sqlglot.errors.SqlglotError as e:
                    cut_before += "_____" in str(e).replace(placeholder, "")
            errors = []
            parse.process_sql_item(
                relation,
                sql,
                DBTDialect(dialect),
                {relation: placeholder},
                {},
                errors,
                {relation: "model.p.t"},
            )
            assert errors, sql
            for record in errors:
                assert "_____" not in json.dumps(record.to_dict())
    # The shapes do cut placeholders: the library's own messages hold pieces of them.
    assert cut_before > 0 or dialect == "snowflake"


def test_a_parse_errors_excerpt_names_the_relation_it_cut(pivot_star_whole):
    _, _, errors, _ = pivot_star_whole
    ((kind, msg),) = pivot_star.records_of(errors, pivot_star.P + "lambda_list")
    assert kind == "ParseError"
    assert msg.startswith("Expecting ). Line 1, Col: 57.")
    assert msg.endswith('\nfrom "lineage_pivot_star"."main"."stg_payments"')


DUCK_RELATION = '"db"."main"."sales_wide"'
PAREN_MISSING = "Required keyword: 'this' missing for <class 'sqlglot.expressions.Paren'>."


@pytest.mark.parametrize(
    "dialect, find_replace, sql, msg",
    [
        pytest.param(
            DBTDialect.DUCKDB,
            {DUCK_RELATION: "db_____main_____sales_wide"},
            f"select ((( from {DUCK_RELATION}",
            f"Expecting ). Line 1, Col: 42.\n  select ((( from {DUCK_RELATION}",
            id="excerpt-holding-a-placeholder",
        ),
        pytest.param(
            DBTDialect.DUCKDB,
            {DUCK_RELATION: "db_____main_____sales_wide"},
            "select 1 +\n-- é 😀\n from x where ) and " + DUCK_RELATION,
            "Required keyword: 'expression' missing for <class 'sqlglot.expressions.Add'>."
            f" Line 3, Col: 5.\n  select 1 +\n-- é 😀\n from x where ) and {DUCK_RELATION}",
            id="excerpt-holding-non-ascii-text",
        ),
        # The library read the statement as the SELECT it stands for, so its excerpt is not in
        # the model's text.
        pytest.param(
            DBTDialect.DUCKDB,
            {DUCK_RELATION: "db_____main_____sales_wide"},
            f"unpivot {DUCK_RELATION} on jan, feb into name month value revenue order by ((",
            f"{PAREN_MISSING} Line 1, Col: 94.\n  SELECT * FROM {DUCK_RELATION}"
            " UNPIVOT (revenue FOR month IN (jan, feb)) order by ((",
            id="excerpt-of-a-statement-read-anew",
        ),
        pytest.param(
            DBTDialect.SNOWFLAKE,
            SF_FIND_REPLACE,
            "select id from RAW.SHOP.ORDERS where (((",
            f"{PAREN_MISSING} Line 1, Col: 40.\n  select id from RAW.SHOP.ORDERS where (((",
            id="snowflake-first-parse",
        ),
    ],
)
def test_a_parse_error_record_is_plain_text(dialect, find_replace, sql, msg):
    _, _, errors = process("k", sql, dialect, find_replace, {})
    # The library underlines the part at fault with terminal codes, which an editor shows as
    # they are.
    assert [(e.type, e.msg) for e in errors] == [(KestrovanErrorType.PARSE_ERROR, msg)]


def test_a_parse_error_record_after_non_ascii_text_reads_as_its_ascii_twins(
    text_positions_whole,
):
    _, _, errors, _ = text_positions_whole
    (twin,) = [e.to_dict() for e in errors if e.node_id == text_positions.P + "parse_fault"]
    (record,) = [e.to_dict() for e in errors if e.node_id == text_positions.P + "parse_fault_intl"]
    relation = '"lineage_text_positions"."main"'
    assert (twin["type"], twin["msg"]) == (
        "ParseError",
        "Expecting ). Line 2, Col: 65.\n  -- cafe x\nselect store, 'abc' as tag,"
        ' list_transform([jan, "feb"], lambda x: x + 1) as bumped'
        f' from {relation}."raw_sales_wide"',
    )
    # The same characters, so the same line and column; the excerpt names the relation.
    ascii_texts = {"café 😀": "cafe x", "äbç": "abc", "fév": "feb", "raw_ventés": "raw_sales_wide"}

    def as_ascii(text):
        for written, ascii_text in ascii_texts.items():
            text = text.replace(written, ascii_text)
        return text

    assert f'{relation}."raw_ventés"' in record["msg"]
    assert as_ascii(record["msg"]) == twin["msg"]
    assert as_ascii(record["context"]["sql"]) == twin["context"]["sql"]


def test_a_mismatched_dialect_names_relations_in_every_record(pivot_star_root):
    done = run_cli(
        "lineage",
        pivot_star.STG[:-1],
        *project_options(pivot_star_root, dialect="bigquery"),
        cwd=pivot_star_root,
    )
    assert done.returncode == 0, done.stderr.decode()
    errors = one_json_line(done.stdout)["stdout"]["errors"]
    models = [e for e in errors if e["node_id"].startswith(pivot_star.P)]
    assert len(models) > 5 and {e["type"] for e in models} == {"ParseError"}
    assert any('"lineage_pivot_star"."main"."stg_payments"' in e["msg"] for e in models)
    assert "_____" not in done.stdout.decode()
    # Plain text: no terminal code, which the answer line would write as \u001b.
    assert "\\u001b" not in done.stdout.decode()


def test_optimiser_rule_crashing_in_the_library_is_left_out(faults_root):
    col, _, errors, _ = get_lineage(
        faults.open_project(faults_root), [faults.P + "date_window", faults.P + "previous_best"]
    )
    # date_add(…, interval (3) day) in a comparison breaks the simplifier inside normalize; the
    # correlated subquery with a range predicate breaks unnest_subqueries.
    assert errors == []
    links = faults.links_of(col)
    assert links[(faults.EVENTS + "id", faults.P + "date_window.id")] == {"as_is"}
    assert "filter" in links[(faults.EVENTS + "ts", faults.P + "date_window.id")]
    assert links[(faults.EVENTS + "score", faults.P + "previous_best.previous_best")] == {
        "transform"
    }


def crashing_rule(expression):
    raise AttributeError("'NoneType' object has no attribute 'copy'")


def refusing_rule(expression):
    raise OptimizeError("Cannot do that")


@pytest.mark.parametrize(
    "rules, record",
    [
        pytest.param([crashing_rule], None, id="crash-retried-without-the-rule"),
        pytest.param(
            [crashing_rule, refusing_rule],
            ("OptimizeError", "Optimizer rule refusing_rule failed: Cannot do that"),
            id="still-failing-names-the-rule",
        ),
    ],
)
def test_rule_failures(monkeypatch, rules, record):
    monkeypatch.setattr(parse, "RULES", tuple(rules))
    errors = []
    trees, texts, errors = parse.process_sql_item(
        "db.main.t",
        'select t.a from "db"."main"."t" as t',
        DBTDialect.DUCKDB,
        {'"db"."main"."t"': "db_____main_____t"},
        {"db_____main_____t": {"a": "int"}},
        errors,
        {"db.main.t": "model.p.t"},
    )
    if record is None:
        assert errors == [] and list(trees) == ["db.main.t"]
    else:
        assert [(e.to_dict()["type"], e.to_dict()["msg"]) for e in errors] == [record]
        assert trees == {}


def test_a_union_by_name_keeps_the_columns_that_only_a_later_branch_has():
    sql = (
        'select id, amount from "shop"."raw"."orders" '
        'union by name select id, status, amount as paid from "shop"."raw"."orders"'
    )
    trees, _, errors = process("k", sql, DBTDialect.DUCKDB, PG_FIND_REPLACE, PG_SCHEMA)
    assert errors == []
    union = only(trees)
    assert union.this.named_selects == ["id", "amount"]
    assert union.expression.named_selects == ["id", "status", "paid"]


DUCK_FIND_REPLACE = {'"db"."main"."orders"': "db_____main_____orders"}
DUCK_SCHEMA = {"db_____main_____orders": {"id": "integer", "name": "text"}}


def duckdb_model(sql):
    return process("db.main.m", sql, DBTDialect.DUCKDB, DUCK_FIND_REPLACE, DUCK_SCHEMA)


@pytest.mark.parametrize(
    "sql, where",
    [
        pytest.param('select id,, name from "db"."main"."orders"', "Line 1, Col: 11", id="select"),
        pytest.param('select , id from "db"."main"."orders"', "Line 1, Col: 8", id="leading"),
        pytest.param(
            'select coalesce(id,, 0) as c from "db"."main"."orders"', "Line 1, Col: 20", id="call"
        ),
        pytest.param(
            'select [id,, 0] as l from "db"."main"."orders"', "Line 1, Col: 12", id="list"
        ),
        pytest.param(
            'select id from "db"."main"."orders"\nwhere id in (1,, 2)',
            "Line 2, Col: 16",
            id="in-list",
        ),
    ],
)
def test_a_missing_list_item_is_a_parse_error(sql, where):
    # The parser would pass over it; every warehouse refuses it.
    trees, sqls, errors = duckdb_model(sql)
    assert (trees, sqls) == ({}, {})
    [record] = errors
    assert record.type == KestrovanErrorType.PARSE_ERROR
    assert record.msg.startswith(f"Expecting an expression before ','. {where}.\n")


def test_a_trailing_comma_is_no_missing_item():
    # DuckDB takes `select id, name, from t` as it takes it without the last comma.
    trees, sqls, errors = duckdb_model('select id, name, from "db"."main"."orders"')
    assert errors == [] and list(trees) == ["db.main.m"]


def test_a_model_the_warehouse_refuses_to_parse_has_a_record_and_no_lineage(records_whole):
    col, _, errors, _ = records_whole
    assert records.columns_of(col, "missing_item") == set()
    [(kind, message)] = records.records_of(errors, "missing_item")
    assert kind == "ParseError"
    assert message.startswith("Expecting an expression before ','. Line 3, Col: 11.\n")
    assert message.endswith('select id,, name from "lineage_records"."main"."raw_customers"')


def test_a_file_path_keeps_its_case_in_the_sql_and_in_every_record():
    sql = "select f.id from read_csv('/data/Kestrovan/Sales.CSV') as f"
    trees, sqls, errors = process(
        "db.main.m", sql, DBTDialect.DUCKDB, DUCK_FIND_REPLACE, DUCK_SCHEMA
    )
    shown = list(sqls.values()) + [e.context["sql"] for e in errors]
    assert shown and all("/data/Kestrovan/Sales.CSV" in text for text in shown)
    # Any record says what could not be followed: never an empty message.
    assert all(e.msg for e in errors)


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "file_with_capitals",
            {
                "name": {"C.name": "as_is", "C.id": "join_key"},
                "id": {"C.id": "join_key"},
                "amount": {"C.id": "join_key"},
            },
            id="path-with-capitals",
        ),
        pytest.param(
            "file_header_only",
            {
                "order_id": {"O.order_id": "as_is join_key"},
                "amount": {"O.order_id": "join_key"},
            },
            id="header-only",
        ),
    ],
)
def test_a_model_reading_a_file_keeps_its_other_columns(
    records_root, records_whole, model, expected
):
    col, _, errors, _ = records_whole
    assert records.columns_of(col, model) == records.table_columns(records_root, model)
    # Where the file's columns cannot be known the model may have a record instead of links: one
    # that says what could not be followed, never an empty message.
    assert all(message for _, message in records.records_of(errors, model))
    if not records.records_of(errors, model):
        assert records.links_of_model(records_whole, model) == records.expand(expected)


def test_the_path_of_a_file_keeps_its_case_in_the_analysed_sql(records_root):
    with contextlib.chdir(records_root):
        texts = parse.polyparse(open_built(records_root), [records.P + "file_with_capitals"], 0, 0)[
            0
        ]
    assert [text.count("'data/Sales.csv'") for text in texts.values()] == [1]


ORDER_ID = {"order_id": {"O.order_id": "as_is"}}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param(
            "nested_parentheses", {**ORDER_ID, "deep": {"O.amount": "as_is"}}, id="parentheses"
        ),
        pytest.param("nested_calls", {**ORDER_ID, "deep": {"O.amount": "transform"}}, id="calls"),
        pytest.param("long_sum", {**ORDER_ID, "total": {"O.amount": "transform"}}, id="plus-chain"),
        pytest.param(
            "long_or",
            {
                "order_id": {"O.order_id": "as_is", "O.customer_id": "filter"},
                "status": {"O.status": "as_is", "O.customer_id": "filter"},
            },
            id="or-chain",
        ),
    ],
)
def test_expressions_nested_900_levels_deep_are_followed(
    records_root, records_whole, model, expected
):
    # DuckDB allows 1,000 levels.
    col, _, errors, _ = records_whole
    assert records.links_of_model(records_whole, model) == records.expand(expected)
    assert records.columns_of(col, model) == records.table_columns(records_root, model)
    assert records.records_of(errors, model) == []


def test_expressions_nested_deep_are_followed_in_worker_processes_too(records_root, monkeypatch):
    deep = [records.P + model for model in ("nested_parentheses", "nested_calls")]
    answers = []
    for workers in ("1", "2"):
        monkeypatch.setenv("KESTROVAN_LINEAGE_WORKERS", workers)
        answers.append(get_lineage(open_built(records_root), deep, 0, 0))
    here, pool = answers
    assert pool[0] == here[0] and [e.to_dict() for e in pool[2]] == []
    # In parentheses the column passes through; inside calls it is computed.
    for model, kind in (("nested_parentheses", "as_is"), ("nested_calls", "transform")):
        assert records.links_of_model(pool, model)[
            (records.SEEDS + "raw_orders.amount", "deep")
        ] == {kind}


def test_sql_nested_deeper_than_the_analysis_follows_has_a_record_naming_its_depth():
    limit = sys.getrecursionlimit()
    sql = f'select {"(" * 3000}id{")" * 3000} as deep from "db"."main"."orders"'
    trees, sqls, errors = duckdb_model(sql)
    assert (trees, sqls) == ({}, {})
    assert [(e.type, e.msg) for e in errors] == [
        (
            KestrovanErrorType.MISCELLANEOUS_ERROR,
            "The model's SQL nests expressions 3000 levels deep, deeper than the analysis can "
            "follow",
        )
    ]
    # The interpreter's limit is the one it had.
    assert sys.getrecursionlimit() == limit
