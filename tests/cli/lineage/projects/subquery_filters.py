"""The lineage_subquery_filters project: columns read only inside a subquery of a WHERE or HAVING
clause or a join condition (IN, NOT IN, EXISTS, NOT EXISTS, a scalar comparison, an incremental
model's look at its own table), directly or through CTEs and derived tables; each model's columns
are those of the table DuckDB built."""

from tests.cli.lineage.parse_projects import (
    built_model_helpers,
    links_into,
    links_of,
    model_helpers,
)

P = "model.lineage_subquery_filters."
SEEDS = "seed.lineage_subquery_filters."
DATABASE = "lineage_subquery_filters.duckdb"
ALIASES = {
    "C": SEEDS + "raw_customers.",
    "O": SEEDS + "raw_orders.",
    "I": P + "incremental_max.",
}

# expand: {column: {"C.id": "kinds"}} -> {(parent id, column): set of kinds}; columns_of: the
# names of a model's columns in a graph.
expand, columns_of = model_helpers(P, ALIASES)
# table_columns: the columns DuckDB built, as the answer writes them; records_of: (type, message)
# of a model.
table_columns, records_of = built_model_helpers(P, DATABASE)


def links_of_model(col, model):
    return links_into(links_of(col), P + model + ".")


# Each model's links with every kind: the outer query's own columns keep their kinds, and a column
# read only inside a subquery that chooses rows filters every column.
CUSTOMER_IN_ORDERS = {
    "id": {"C.id": "as_is filter", "O.customer_id": "filter"},
    "name": {"C.name": "as_is", "C.id": "filter", "O.customer_id": "filter"},
}


def also_filtered_by(links, *parents):
    return {
        column: {**reads, **{parent: "filter" for parent in parents}}
        for column, reads in links.items()
    }


EXPECTED = {
    "in_list": CUSTOMER_IN_ORDERS,
    "not_in_list": also_filtered_by(CUSTOMER_IN_ORDERS, "O.status"),
    "exists_correlated": also_filtered_by(CUSTOMER_IN_ORDERS, "O.amount"),
    "not_exists_correlated": CUSTOMER_IN_ORDERS,
    "scalar_compared": {
        "order_id": {"O.order_id": "as_is", "O.amount": "filter"},
        "amount": {"O.amount": "as_is filter"},
    },
    "scalar_correlated": {
        "order_id": {"O.order_id": "as_is", "O.amount": "filter", "O.customer_id": "filter"},
        "amount": {"O.amount": "as_is filter", "O.customer_id": "filter"},
    },
    # The join condition's own columns are its keys; the columns its subquery reads filter.
    "join_on_scalar": {
        column: {
            own: "as_is",
            "C.id": "join_key",
            "O.customer_id": "join_key",
            "O.amount": "join_key filter",
            "O.status": "filter",
        }
        for column, own in (("name", "C.name"), ("order_id", "O.order_id"))
    },
    # The model's own earlier rows choose the new ones.
    "incremental_max": {
        "order_id": {"O.order_id": "as_is filter"},
        "amount": {"O.amount": "as_is", "O.order_id": "filter", "I.order_id": "filter"},
    },
    "in_list_of_cte": also_filtered_by(CUSTOMER_IN_ORDERS, "O.amount"),
    "in_list_of_derived": CUSTOMER_IN_ORDERS,
    "in_list_grouped": {
        "region": {"C.region": "as_is group_by", "C.id": "filter", "O.customer_id": "filter"},
        "customers": {"C.region": "group_by", "C.id": "filter", "O.customer_id": "filter"},
    },
    "in_list_in_cte": {
        "id": {"C.id": "as_is filter", "O.customer_id": "filter", "O.status": "filter"},
        "name_upper": {
            "C.name": "transform",
            "C.id": "filter",
            "O.customer_id": "filter",
            "O.status": "filter",
        },
    },
    # A CTE read by a select item's subquery and by the WHERE clause's: what the item sums of it
    # is its value, joined with the CTE's own kinds as along any chain of CTEs; what either
    # subquery reads to choose rows only filters.
    "in_list_of_shared_cte": {
        **also_filtered_by(CUSTOMER_IN_ORDERS, "O.status"),
        "paid_total": {
            "O.amount": "as_is transform",
            "O.status": "filter transform",
            "C.id": "filter",
            "O.customer_id": "filter",
        },
    },
    "having_scalar": {
        "customer_id": {"O.customer_id": "as_is group_by", "O.amount": "having"},
        "total": {"O.amount": "transform having", "O.customer_id": "group_by"},
    },
}
