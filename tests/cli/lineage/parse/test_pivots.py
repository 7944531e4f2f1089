"""PIVOT and UNPIVOT, standard and DuckDB's statements, read as the SELECTs they stand for: each
column of the built table gets its parents, also among text that is not ASCII and where the
optimiser merges them into a join; an UNPIVOT that cannot be followed gives a record."""

from pathlib import Path

import pytest

import kestrovan.cli.lineage.parse as parse
from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse.shape_projects import SF, SF_MODEL, into, passed, pivoted
from tests.cli.lineage.parse_projects import (
    fixture_project,
    links_into,
    links_of,
    name_columns,
    open_built,
    table_columns,
)
from tests.cli.lineage.projects import (
    names_unpivot,
    pivot_star,
    records,
    text_positions,
    unpivot_joins,
)

KEPT = {"store": {"W.store": "as_is"}}
FIRST_QUARTER = {"W.jan": "transform", "W.feb": "transform", "W.mar": "transform"}


@pytest.mark.parametrize(
    "model, expected",
    [
        pytest.param("unpivot_select", KEPT | {"revenue": FIRST_QUARTER}, id="select-form"),
        pytest.param("unpivot_statement", KEPT | {"revenue": FIRST_QUARTER}, id="statement"),
        # Without INTO the columns are called name and value.
        pytest.param(
            "unpivot_default_names",
            KEPT
            | {"mar": {"W.mar": "as_is"}, "value": {"W.jan": "transform", "W.feb": "transform"}},
            id="statement-without-into",
        ),
        pytest.param(
            "unpivot_statement_in_cte", {"revenue": FIRST_QUARTER}, id="statement-in-a-cte"
        ),
        # The CTE passes its columns on as they are; a CTE's kinds join those read through it.
        pytest.param(
            "unpivot_statement_after_with",
            KEPT | {"revenue": {"W.jan": "as_is transform", "W.feb": "as_is transform"}},
            id="statement-after-a-with-clause",
        ),
        # The kept column mar only filters; the name column reads no column of the table.
        pytest.param(
            "unpivot_in_cte",
            {
                "store": {"W.store": "as_is", "W.mar": "filter"},
                "month": {"W.mar": "filter"},
                "doubled": {"W.jan": "transform", "W.feb": "transform", "W.mar": "filter"},
            },
            id="select-form-in-a-cte-with-an-alias-in-its-in-list",
        ),
        pytest.param(
            "unpivot_subquery",
            KEPT | {"revenue": {"W.jan": "transform", "W.feb": "transform"}},
            id="over-a-subquery",
        ),
    ],
)
def test_unpivot_gives_the_columns_of_the_built_table(
    names_unpivot_root, names_unpivot_whole, model, expected
):
    names_unpivot.assert_the_tables_columns(
        names_unpivot_root, names_unpivot_whole, model, expected
    )


@pytest.mark.parametrize(
    "filters, expected",
    [
        pytest.param(["as_is"], KEPT, id="as-is"),
        pytest.param(["transform"], {"revenue": FIRST_QUARTER}, id="transform"),
    ],
)
def test_lineage_filters_apply_to_an_unpivots_columns(names_unpivot_root, filters, expected):
    col, _, _, _ = get_lineage(
        open_built(names_unpivot_root), [names_unpivot.P + "unpivot_statement"], 0, 0, filters
    )
    assert links_into(
        links_of(col), names_unpivot.P + "unpivot_statement."
    ) == names_unpivot.expand(expected)


def unfollowed(fault):
    return [("OptimizeError", f"UNPIVOT cannot be followed in main clause: {fault}.")]


NOT_COLUMNS = unfollowed("its IN list is not a list of columns")


@pytest.mark.parametrize(
    "model, records",
    [
        pytest.param("unpivot_columns", NOT_COLUMNS, id="select-form-over-columns-expression"),
        pytest.param(
            "unpivot_statement_columns", NOT_COLUMNS, id="statement-over-columns-expression"
        ),
        pytest.param(
            "unpivot_two_values", unfollowed("it has more than one value column"), id="two-values"
        ),
        # The library expands a star over a join as if every column came out of the UNPIVOT. The
        # names the UNPIVOT makes are no columns of either relation, and never called ambiguous.
        pytest.param(
            "unpivot_joined", unfollowed("its query joins it with another relation"), id="joined"
        ),
    ],
)
def test_an_unpivot_that_cannot_be_followed_gives_a_record_and_no_links(
    names_unpivot_root, names_unpivot_whole, model, records
):
    col, _, errors, _ = names_unpivot_whole
    assert links_into(links_of(col), names_unpivot.P + model + ".") == {}
    assert names_unpivot.columns_of(col, model) == names_unpivot.table_columns(
        names_unpivot_root, model
    )
    assert names_unpivot.records_of(errors, model) == records


# The ASCII models of lineage_text_positions, each with the parents of its columns.
UNPIVOTED = {"store": {"W.store": "as_is"}, "region": {"W.region": "as_is"}}
TWINS = {
    "statement": UNPIVOTED | {"revenue": FIRST_QUARTER},
    "statement_names": UNPIVOTED | {"revenue_v": FIRST_QUARTER},
    # The CTE passes its columns on as they are; a CTE's kinds join those read through it.
    "after_with": {
        "store": {"W.store": "as_is"},
        "revenue": {f"W.{m}": "as_is transform" for m in ("jan", "feb", "mar")},
    },
    "in_cte": UNPIVOTED | {"revenue": FIRST_QUARTER},
    "in_parentheses": UNPIVOTED | {"revenue": FIRST_QUARTER},
}


@pytest.mark.parametrize(
    "model, twin, names",
    [
        pytest.param("statement_accents", "statement", {}, id="accented-comment-lines-before"),
        pytest.param("statement_cjk_emoji", "statement", {}, id="cjk-and-emoji-comment-before"),
        pytest.param(
            "statement_names_intl",
            "statement_names",
            text_positions.INTL | {"mois_é": "month_n", "収益💰": "revenue_v"},
            id="quoted-names-and-comments-inside",
        ),
        pytest.param(
            "after_with_intl",
            "after_with",
            text_positions.INTL | {"noté": "note"},
            id="string-literal-and-quoted-names-before",
        ),
        pytest.param("in_cte_intl", "in_cte", text_positions.INTL, id="in-a-cte"),
        pytest.param(
            "in_parentheses_intl", "in_parentheses", text_positions.INTL, id="in-parentheses"
        ),
    ],
)
def test_an_unpivot_statement_among_non_ascii_text_reads_as_its_ascii_twin(
    text_positions_root, text_positions_whole, model, twin, names
):
    col, _, errors, _ = text_positions_whole
    links = links_of(col)
    twins_links = links_into(links, text_positions.P + twin + ".")
    assert twins_links == text_positions.expand(TWINS[twin])
    assert {
        (text_positions.as_ascii(source, names), text_positions.as_ascii(target, names)): kinds
        for (source, target), kinds in links_into(links, text_positions.P + model + ".").items()
    } == twins_links
    database = Path(text_positions_root) / text_positions.DATABASE
    for name in (model, twin):
        # The columns of the table DuckDB built, as the answer writes names: in lower case.
        built = {column.lower() for column in table_columns(database, name)}
        assert text_positions.columns_of(col, name) == built
        assert text_positions.records_of(errors, name) == []


STATEMENT = "unpivot {r} on jan, feb, mar into name month value revenue"


@pytest.mark.parametrize(
    "sql",
    [
        pytest.param("-- Umsätze je Monat, café\n" + STATEMENT, id="accents-before"),
        pytest.param("-- é\n-- and another line\n" + STATEMENT, id="two-comment-lines-before"),
        pytest.param("/* 月別の売上 😀🎉 */ " + STATEMENT, id="cjk-and-emoji-before"),
        pytest.param(
            "unpivot {r} /* für 😀 */ on jan, feb -- ü\n, mar into name month value revenue",
            id="comments-inside",
        ),
        pytest.param(
            "unpivot (select *, 'Zürich 🍣' as city from {r}) on jan, feb, mar"
            ' into name "mois_é" value "収益💰"',
            id="string-literal-and-quoted-names-inside",
        ),
        pytest.param(
            "with w as (select *, 'café 😀' as note from {r}) unpivot w on jan, feb, mar"
            " into name month value revenue",
            id="string-literal-before",
        ),
        pytest.param(
            "select * from (-- ü 😀\n" + STATEMENT + ") as u", id="in-parentheses-after-a-comment"
        ),
    ],
)
def test_an_unpivot_statements_sql_reads_as_its_ascii_twins(sql):
    relation = '"db"."main"."sales_wide"'
    placeholder = "db_____main_____sales_wide"
    schema = {placeholder: {"store": "varchar", "jan": "int", "feb": "int", "mar": "int"}}

    def analysed(text):
        errors = []
        _, sqls, _ = parse.process_sql_item(
            "k", text, DBTDialect.DUCKDB, {relation: placeholder}, schema, errors, {"k": "m.k"}
        )
        assert errors == []
        return sqls["k"]

    def ascii_twin(text):
        return text.encode("ascii", "replace").decode()

    shown = analysed(sql.format(r=relation))
    assert " UNPIVOT(" in shown
    assert ascii_twin(shown) == analysed(ascii_twin(sql.format(r=relation)))


def joined(values, reads):
    """Expected links of a model whose every column in `values` ({column: {"W.jan": kinds}}) also
    reads each column of `reads` ({"W.store": kinds}) with those kinds: a join key, a filter."""
    out = {}
    for column, parents in values.items():
        out[column] = dict(parents)
        for parent, kinds in reads.items():
            out[column][parent] = " ".join(sorted({*parents.get(parent, "").split(), kinds}))
    return out


UNPIVOTED = {"W.jan": "transform", "W.feb": "transform", "W.mar": "transform"}
EARLY = {"W.jan": "transform", "W.feb": "transform"}
# A CTE's kinds join those read through it.
EARLY_THROUGH_CTE = {"W.jan": "as_is transform", "W.feb": "as_is transform"}
KEPT_COLUMNS = {"store": {"W.store": "as_is"}, "region": {"W.region": "as_is"}, "month": {}}
MANAGER = {"manager": {"S.manager": "as_is"}}
# The join key read from the table, and from a CTE, which passes it on as it is.
KEYS = {"W.store": "join_key", "S.store": "join_key"}
KEYS_THROUGH_CTE = {"W.store": "join_key", "S.store": "as_is join_key"}
ABOVE_FOUR = {"W.jan": "filter", "W.feb": "filter", "W.mar": "filter"}


@pytest.mark.parametrize(
    "model, expected",
    [
        # The optimiser merges the CTE or derived table into the query that joins it.
        pytest.param(
            "cte_named_joined_to_table",
            joined(
                KEPT_COLUMNS | {"revenue": UNPIVOTED} | MANAGER,
                KEYS | ABOVE_FOUR,
            ),
            id="select-form-cte-named-columns-joined-to-a-table",
        ),
        pytest.param(
            "cte_star_joined_to_cte",
            joined(KEPT_COLUMNS | {"revenue": UNPIVOTED} | MANAGER, KEYS_THROUGH_CTE),
            id="select-form-cte-star-joined-to-a-cte",
        ),
        pytest.param(
            "derived_named_joined_to_table",
            joined({"store": {"W.store": "as_is"}, "month": {}, "revenue": EARLY} | MANAGER, KEYS),
            id="select-form-derived-table-named-columns-joined-to-a-table",
        ),
        pytest.param(
            "derived_star_joined_to_cte",
            joined(KEPT_COLUMNS | {"revenue": UNPIVOTED} | MANAGER, KEYS_THROUGH_CTE),
            id="select-form-derived-table-star-left-joined-to-a-cte",
        ),
        pytest.param(
            "statement_cte_joined_to_table",
            joined(KEPT_COLUMNS | {"revenue": UNPIVOTED} | MANAGER, KEYS),
            id="statement-cte-named-columns-joined-to-a-table",
        ),
        pytest.param(
            "statement_derived_star_joined_to_cte",
            joined(
                KEPT_COLUMNS | {"mar": {"W.mar": "as_is"}, "revenue": EARLY} | MANAGER,
                KEYS_THROUGH_CTE,
            ),
            id="statement-derived-table-star-joined-to-a-cte",
        ),
        # A PIVOT or UNPIVOT that reads a CTE from inside another CTE.
        pytest.param(
            "cte_over_cte_joined_to_table",
            joined(
                KEPT_COLUMNS | {"revenue": EARLY_THROUGH_CTE} | MANAGER,
                {"W.store": "as_is join_key", "S.store": "join_key"},
            ),
            id="select-form-cte-over-a-cte-joined-to-a-table",
        ),
        pytest.param(
            "statement_over_cte_in_cte",
            KEPT_COLUMNS | {"revenue": EARLY_THROUGH_CTE},
            id="statement-cte-over-a-cte-alone",
        ),
        # Named by an alias of its own, a PIVOT or UNPIVOT over a CTE still reads the CTE.
        pytest.param(
            "aliased_over_cte",
            {"store": {"W.store": "as_is"}, "month": {}, "revenue": EARLY_THROUGH_CTE},
            id="select-form-named-columns-with-an-alias-over-a-cte",
        ),
        pytest.param(
            "aliased_star_over_cte",
            KEPT_COLUMNS | {"revenue": EARLY_THROUGH_CTE},
            id="select-form-star-with-an-alias-over-a-cte",
        ),
        pytest.param(
            "pivot_aliased_over_cte",
            {
                "store": {"W.store": "as_is group_by"},
                "nord": {
                    "W.jan": "as_is transform",
                    "W.region": "as_is transform",
                    "W.store": "as_is group_by",
                },
                "süd": {
                    "W.jan": "as_is transform",
                    "W.region": "as_is transform",
                    "W.store": "as_is group_by",
                },
            },
            id="pivot-with-an-alias-over-a-cte",
        ),
        pytest.param(
            "cte_alone",
            joined(KEPT_COLUMNS | {"revenue": UNPIVOTED}, ABOVE_FOUR),
            id="select-form-cte-alone",
        ),
        pytest.param(
            "derived_alone",
            KEPT_COLUMNS | {"mar": {"W.mar": "as_is"}, "revenue": EARLY},
            id="select-form-derived-table-alone",
        ),
        pytest.param(
            "statement_cte_alone",
            {"store": {"W.store": "as_is"}, "month": {}, "revenue": UNPIVOTED},
            id="statement-cte-alone",
        ),
        pytest.param(
            "statement_derived_alone",
            KEPT_COLUMNS | {"revenue": EARLY},
            id="statement-derived-table-alone",
        ),
    ],
)
def test_an_unpivot_the_optimiser_merges_into_a_join_gives_each_column_its_parents(
    unpivot_joins_root, unpivot_joins_whole, model, expected
):
    col, _, errors, _ = unpivot_joins_whole
    assert unpivot_joins.links_of_model(unpivot_joins_whole, model) == unpivot_joins.expand(
        expected
    )
    # Every column of the table DuckDB built is a node, and only those.
    assert set(expected) == unpivot_joins.table_columns(unpivot_joins_root, model)
    assert unpivot_joins.columns_of(col, model) == set(expected)
    assert unpivot_joins.records_of(errors, model) == []


def test_an_unpivot_joined_where_it_stands_gives_its_one_record(
    unpivot_joins_root, unpivot_joins_whole
):
    col, _, errors, _ = unpivot_joins_whole
    model = "joined_directly_in_cte"
    assert unpivot_joins.links_of_model(unpivot_joins_whole, model) == {}
    assert unpivot_joins.columns_of(col, model) == unpivot_joins.table_columns(
        unpivot_joins_root, model
    )
    assert unpivot_joins.records_of(errors, model) == [
        (
            "OptimizeError",
            "UNPIVOT cannot be followed in cte: 'x': its query joins it with another relation.",
        )
    ]


def test_snowflake_unpivot(tmp_path):
    project = fixture_project(
        tmp_path,
        "snowflake",
        catalog=name_columns(
            SF + "customer_totals", {"CUSTOMER_ID": 1, "STATUS": 2, "KIND": 3, "VAL": 4}
        ),
    )
    (tmp_path / "lineage_snowflake" / SF_MODEL).write_text(
        "select * from (select customer_id, status, order_id, amount\n"
        "from ANALYTICS.DBT_PROD.STG_ORDERS)\n"
        "unpivot (val for kind in (order_id, amount))\n"
    )
    col, _, errors, _ = get_lineage(project, [SF + "customer_totals"], 0, 0)
    stg = SF + "stg_orders."
    model = SF + "customer_totals."
    assert links_into(links_of(col), model) == {
        (stg + "customer_id", "customer_id"): {"as_is"},
        (stg + "status", "status"): {"as_is"},
        (stg + "order_id", "val"): {"transform"},
        (stg + "amount", "val"): {"transform"},
    }
    assert {n["id"] for n in col["nodes"] if n["id"].startswith(model)} == {
        model + name for name in ("customer_id", "status", "kind", "val")
    }
    assert errors == []


@pytest.mark.parametrize(
    "filters, expected",
    [
        pytest.param(
            ["as_is"], passed(pivot_star.STG, "id", "customer_id", "ts", "payload_json"), id="as-is"
        ),
        pytest.param(
            ["transform"],
            pivoted(["paid", "open"], [pivot_star.STG + "amount", pivot_star.STG + "status"]),
            id="transform",
        ),
    ],
)
def test_lineage_filters_apply_to_a_pivots_columns(pivot_star_root, filters, expected):
    col, _, _, _ = get_lineage(
        open_built(pivot_star_root), [pivot_star.P + "pivot_standard"], 0, 0, filters
    )
    assert into(col, "pivot_standard") == expected


NO_IN_LIST = (
    "PIVOT cannot be followed in main clause: without an IN list its columns are not known."
)


@pytest.mark.parametrize(
    "model, expected, findings",
    [
        # The star cannot list the pivot's columns: no column gets links, and the record says why.
        pytest.param(
            "pivot_without_in_using",
            {},
            [
                NO_IN_LIST,
                "Star '*' could not be expanded in main clause: the columns of 'p' are not known.",
            ],
            id="joined-with-using",
        ),
        pytest.param(
            "pivot_without_in_on",
            {"name": {"C.name": "as_is", "C.id": "join_key"}, "customer_id": {"C.id": "join_key"}},
            [NO_IN_LIST],
            id="joined-on-a-condition",
        ),
    ],
)
def test_a_pivot_statement_without_in_list_in_a_derived_table_is_recorded(
    records_root, records_whole, model, expected, findings
):
    # What the model holds that cannot be followed, never the program's own error.
    col, _, errors, _ = records_whole
    assert records.links_of_model(records_whole, model) == records.expand(expected)
    assert records.columns_of(col, model) == records.table_columns(records_root, model)
    assert records.records_of(errors, model) == [("OptimizeError", text) for text in findings]
