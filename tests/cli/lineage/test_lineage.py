"""The `lineage` sub-command: its answer on the example shop (also on networkx 2.8) and its failure
forms; and the whole answer on a corpus of a few hundred models, judged by the warehouse that built
them."""

import copy
import json
import re
import shutil
import sys

import pytest

from tests.bad_files import put_odd_entry
from tests.cli.lineage.built_projects import CATCH_RATES
from tests.cli.lineage.parse_projects import build_shop
from tests.cli.lineage.projects import corpus, corpus_pg
from tests.cli.lineage.warehouse_check import choosing_how_many, marked, parsed
from tests.dbt_runs import starts_dbt
from tests.helpers import (
    FailingStdout,
    cli_env,
    one_json_line,
    project_options,
    run_cli,
    run_program,
    unpacked_wheel,
)

M = "model.shop."


@pytest.fixture(scope="module")
@starts_dbt
def shop(tmp_path_factory):
    """The example shop, built once with its docs catalog."""
    return build_shop(tmp_path_factory.mktemp("shop"))


def lineage_answer(root, *args):
    done = run_cli("lineage", *args, *project_options(root), cwd=root)
    assert done.returncode == 0, done.stderr.decode()
    return one_json_line(done.stdout)


def links_of(graph):
    return {(link["source"], link["target"]): set(link["ntype"]) for link in graph["links"]}


def table_links(graph):
    return {(link["source"], link["target"]) for link in graph["links"]}


def nodes_of(graph):
    return {n["id"] for n in graph["nodes"]}


def analysis_view(answer):
    """What an answer says, with the order of nodes and links set aside."""
    out = answer["stdout"]
    return (
        links_of(out["lineage"]),
        nodes_of(out["lineage"]),
        table_links(out["table_lineage"]),
        nodes_of(out["table_lineage"]),
        out["original_file_paths"],
        out["errors"],
    )


def test_column_lineage_of_two_models(shop):
    answer = lineage_answer(shop, M + "customers", M + "orders")
    assert list(answer) == ["success", "stdout", "stderr"]
    assert answer["success"] is True and answer["stderr"] == ""
    out = answer["stdout"]
    assert list(out) == ["original_file_paths", "lineage", "table_lineage", "errors"]
    assert out["errors"] == []

    links = links_of(out["lineage"])
    # Upstream column -> downstream column, unique ids with lower-case column names.
    assert links[(M + "stg_customers.first_name", M + "customers.first_name")] == {"as_is"}
    assert links[(M + "stg_payments.amount", M + "customers.lifetime_value")] == {"transform"}
    assert "join_key" in links[(M + "stg_orders.customer_id", M + "customers.customer_id")]
    assert links[(M + "stg_orders.order_date", M + "customers.first_order_date")] == {
        "as_is",
        "transform",
    }
    assert links[(M + "stg_products.price", M + "orders.unit_price")] == {"as_is"}
    assert "join_key" in links[(M + "stg_products.product_id", M + "orders.unit_price")]
    assert links[(M + "stg_orders.quantity", M + "orders.order_amount")] >= {"transform"}
    assert not [k for k in links if k[1].startswith(M + "stg_")]
    # The dependants of orders are analysed too; an analysis counts as a model.
    assert {k[1].rsplit(".", 1)[0] for k in links} == {
        M + "customers",
        M + "orders",
        M + "customer_latest_order",
        "analysis.shop.revenue_by_month",
    }
    assert links[(M + "orders.order_amount", "analysis.shop.revenue_by_month.gross_revenue")] >= {
        "transform"
    }

    nodes = nodes_of(out["lineage"])
    assert all(n.startswith(("model.shop.", "analysis.shop.")) for n in nodes)
    assert all(n.rsplit(".", 1)[1] == n.rsplit(".", 1)[1].lower() for n in nodes)
    # A catalog column that neither model reads is still shown.
    assert M + "stg_customers.signed_up_on" in nodes

    assert table_links(out["table_lineage"]) >= {
        (M + "stg_orders", M + "customers"),
        (M + "stg_orders", M + "orders"),
        (M + "orders", M + "customer_latest_order"),
    }
    assert out["original_file_paths"] == {
        M + "customers": "models/marts/customers.sql",
        M + "orders": "models/marts/orders.sql",
        M + "customer_latest_order": "models/marts/customer_latest_order.sql",
        "analysis.shop.revenue_by_month": "analyses/revenue_by_month.sql",
        M + "stg_customers": "models/staging/stg_customers.sql",
        M + "stg_orders": "models/staging/stg_orders.sql",
        M + "stg_payments": "models/staging/stg_payments.sql",
        M + "stg_products": "models/staging/stg_products.sql",
    }
    assert nodes_of(out["table_lineage"]) == set(out["original_file_paths"])


def test_filter_option_reaches_the_builder(shop):
    out = lineage_answer(shop, M + "customers", "--filter", "as_is", "--filter", "group_by")
    links = links_of(out["stdout"]["lineage"])
    assert links
    assert set().union(*links.values()) == {"as_is", "group_by"}
    assert links[(M + "stg_customers.first_name", M + "customers.first_name")] == {"as_is"}


def test_a_filter_follows_only_the_steps_of_its_kinds(shop):
    """A filtered link is a path of steps of the kinds named, through the model's CTEs, not a link
    of the unfiltered answer that holds one of them (README's example)."""
    everything = links_of(lineage_answer(shop, M + "customers")["stdout"]["lineage"])
    as_is = links_of(
        lineage_answer(shop, M + "customers", "--filter", "as_is")["stdout"]["lineage"]
    )
    passed = ["customer_id", "first_name", "last_name", "email", "country_code"]
    assert as_is == {(M + f"stg_customers.{c}", M + f"customers.{c}"): {"as_is"} for c in passed}
    assert len([kinds for kinds in everything.values() if "as_is" in kinds]) == 33


def test_predecessor_depth_zero_and_one_give_the_same_analysis(shop):
    zero = lineage_answer(shop, M + "stg_orders", "--predecessor-depth", "0")
    one = lineage_answer(shop, M + "stg_orders", "--predecessor-depth", "1")
    assert analysis_view(zero) == analysis_view(one)
    links = links_of(one["stdout"]["lineage"])
    assert links[("source.shop.shop_raw.raw_orders.id", M + "stg_orders.order_id")] == {"as_is"}
    assert (M + "stg_orders.order_id", M + "customers.customer_id") in links

    two = lineage_answer(
        shop, M + "customers", "--predecessor-depth", "2", "--successor-depth", "0"
    )
    links = links_of(two["stdout"]["lineage"])
    # One level more: the staging models are analysed, down to the source columns.
    assert ("source.shop.shop_raw.raw_payments.amount_cents", M + "stg_payments.amount") in links
    assert nodes_of(two["stdout"]["table_lineage"]) >= {
        "source.shop.shop_raw.raw_orders",
        "seed.shop.raw_customers",
    }


def test_table_only(shop):
    answer = lineage_answer(shop, M + "stg_orders", "--table-only", "--filter", "as_is")
    assert answer["success"] is True
    out = answer["stdout"]
    assert list(out) == ["original_file_paths", "lineage", "table_lineage", "errors"]
    assert out["lineage"] == {
        "directed": True,
        "multigraph": False,
        "graph": {},
        "nodes": [],
        "links": [],
    }
    assert out["errors"] == []
    assert out["original_file_paths"] == {
        M + "stg_orders": "models/staging/stg_orders.sql",
        "source.shop.shop_raw.raw_orders": None,
        "seed.shop.raw_orders": "seeds/raw_orders.csv",
        M + "customers": "models/marts/customers.sql",
        M + "orders": "models/marts/orders.sql",
        M + "order_events": "models/marts/order_events.sql",
    }
    assert table_links(out["table_lineage"]) == {
        ("source.shop.shop_raw.raw_orders", M + "stg_orders"),
        ("seed.shop.raw_orders", M + "stg_orders"),
        (M + "stg_orders", M + "customers"),
        (M + "stg_orders", M + "orders"),
        (M + "stg_orders", M + "order_events"),
    }
    assert all(list(link) == ["source", "target"] for link in out["table_lineage"]["links"])

    # Depth 0 is not clamped: no upstream level, the dependants stay.
    zero = lineage_answer(shop, M + "stg_orders", "--table-only", "--predecessor-depth", "0")
    assert table_links(zero["stdout"]["table_lineage"]) == {
        (M + "stg_orders", M + "customers"),
        (M + "stg_orders", M + "orders"),
        (M + "stg_orders", M + "order_events"),
    }
    assert set(zero["stdout"]["original_file_paths"]) == {
        M + "stg_orders",
        M + "customers",
        M + "orders",
        M + "order_events",
    }
    alone = lineage_answer(
        shop, M + "stg_orders", "--table-only", "--predecessor-depth", "0", "--successor-depth", "0"
    )
    assert nodes_of(alone["stdout"]["table_lineage"]) == {M + "stg_orders"}
    assert table_links(alone["stdout"]["table_lineage"]) == set()


@pytest.fixture(scope="module")
def networkx_2_8(tmp_path_factory):
    """A folder holding networkx 2.8.8, the release that dbt 1.5 brings (it requires networkx
    below 3), to go first on PYTHONPATH."""
    return unpacked_wheel("networkx-2.8.8-*.whl", tmp_path_factory.mktemp("networkx_2_8"))


@pytest.mark.parametrize(
    "options",
    [[], ["--table-only"], ["--predecessor-depth", "3", "--successor-depth", "0"]],
    ids=["columns", "table only", "upstream only"],
)
def test_same_answer_bytes_on_networkx_2_8(shop, networkx_2_8, options):
    models = [M + name for name in ("customers", "orders", "stg_payments")]
    args = ["lineage", *models, *options, *project_options(shop)]
    pinned = run_cli(*args, cwd=shop)
    older = run_cli(*args, cwd=shop, env={"PYTHONPATH": str(networkx_2_8)})
    release = run_program(
        [sys.executable, "-c", "import networkx; print(networkx.__version__)"],
        env=cli_env({"PYTHONPATH": str(networkx_2_8)}),
    )
    assert release.stdout == b"2.8.8\n"
    assert older.returncode == 0, older.stderr.decode()
    assert one_json_line(older.stdout)["success"] is True
    assert older.stdout == pinned.stdout


def test_unknown_node_ids(shop):
    records = [
        {
            "node_id": node_id,
            "type": "FileNotFoundError",
            "msg": f"Node not found in the model graph: {node_id}",
            "dialect": "duckdb",
            "context": None,
        }
        for node_id in ("model.shop.nope", "test.shop.nothing")
    ]
    for extra in ([], ["--table-only"]):
        answer = lineage_answer(shop, "model.shop.nope", "test.shop.nothing", *extra)
        empty = {"directed": True, "multigraph": False, "graph": {}, "nodes": [], "links": []}
        assert answer == {
            "success": True,
            "stdout": {
                "original_file_paths": {},
                "lineage": empty,
                "table_lineage": empty,
                "errors": records,
            },
            "stderr": "",
        }


def test_catalog_without_nodes_is_refused_naming_the_file(shop, tmp_path):
    # The catalog is read as part of the guarded work: its refusal is the failure answer.
    root = tmp_path / "shop"
    shutil.copytree(shop, root)
    (root / "target" / "catalog.json").write_text(json.dumps({"metadata": {}, "sources": {}}))
    done = run_cli("lineage", M + "customers", *project_options(root), cwd=root)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stdout"]) == (False, "")
    assert (
        f'{root / "target" / "catalog.json"}: its top-level key "nodes" is missing'
        in (answer["stderr"])
    )


NOT_A_FOLDER = "cannot hold dbt's artifacts: it is not a folder"


@pytest.mark.parametrize(
    "place, kind, said",
    [
        (
            "",
            "a link to nothing",
            "cannot hold dbt's artifacts: it is a symbolic link to '{outside}/target.gone', "
            "which does not exist",
        ),
        ("", "a file", NOT_A_FOLDER),
        ("", "a pipe", NOT_A_FOLDER),
        ("manifest.json", "a pipe", "is not a regular file: it is a pipe"),
        ("catalog.json", "a pipe", "is not a regular file: it is a pipe"),
        ("manifest.json", "a folder", "[Errno 21] Is a directory: "),
        ("catalog.json", "a folder", "[Errno 21] Is a directory: "),
        (".kestrovan.lock", "a folder", "The target directory's lock cannot be taken: "),
    ],
)
def test_what_stands_in_the_target_folder_is_answered_naming_it(shop, tmp_path, place, kind, said):
    # Like every other sub-command, lineage answers in one line, never with a trace: the artifacts
    # are read, and built when missing, as part of its work. A folder in the lock's place refuses
    # the build of a missing manifest.
    root = tmp_path / "shop"
    shutil.copytree(shop, root)
    outside = tmp_path / "outside"
    outside.mkdir()
    if place == ".kestrovan.lock":
        (root / "target" / "manifest.json").unlink()
    path = put_odd_entry(root / "target" / place, kind, outside)

    done = run_cli("lineage", M + "customers", *project_options(root), cwd=tmp_path)

    assert done.returncode == 0, done.stderr.decode()[-3000:]
    answer = one_json_line(done.stdout)
    assert (answer["success"], answer["stdout"]) == (False, ""), answer
    assert f"'{path}'" in answer["stderr"], answer["stderr"]
    assert said.format(outside=outside) in answer["stderr"], answer["stderr"]
    assert list(outside.iterdir()) == [], "nothing is made through the link"


def test_missing_project_exits_1(tmp_path):
    done = run_cli("lineage", M + "customers", *project_options(tmp_path / "absent"), cwd=tmp_path)
    assert done.returncode == 1
    assert done.stdout == b""
    assert b"Traceback" in done.stderr


def test_write_failure_gives_the_failure_answer(shop, monkeypatch):
    import typer  # noqa: F401  (the application is built on first use and needs it loaded)

    from kestrovan.cli.main import app

    monkeypatch.chdir(shop)
    out = FailingStdout()
    monkeypatch.setattr(sys, "stdout", out)
    app(
        ["lineage", "model.shop.nope", *project_options(shop)],
        prog_name="kestrovan",
        standalone_mode=False,
    )
    assert (
        out.getvalue()
        == json.dumps({"success": False, "stdout": "", "stderr": "the pipe is gone"}) + "\n"
    )


@pytest.mark.xdist_group("lineage_corpus")
@pytest.mark.parametrize("model", corpus.cases())
def test_lineage_agrees_with_the_warehouse(corpus_check, model):
    assert corpus_check.failures(model) == []


@pytest.mark.xdist_group("lineage_corpus")
def test_the_corpus_is_every_model_of_the_project(corpus_check):
    assert sorted(corpus_check.models) == sorted(corpus.unique_ids())
    assert len(corpus_check.models) >= 200


# The least share of the answers made wrong one link at a time, by kind of change, that the check
# must find: a link onto a column its parent does not reach, a dropped value link 95%, the rest
# 90%. Every wrong answer made counts: no rule sets any aside.
LEAST_CAUGHT = {
    "copied onto a sibling": 0.95,
    "dropped value link": 0.95,
    "dropped row link": 0.90,
    "as_is as filter": 0.90,
    "transform as filter": 0.90,
    "row kinds as transform": 0.90,
    "as_is as transform": 0.90,
    "transform as as_is": 0.90,
}


def shown_rates(rates):
    """The catch rates by kind of change, one line each."""
    return "\n".join(
        f"{kind}: {caught} of {made} caught ({caught / made:.1%}), none set aside"
        for kind, (caught, made) in sorted(rates.items())
    )


@pytest.mark.xdist_group("lineage_corpus")
def test_the_check_finds_answers_changed_one_link_at_a_time(corpus_check, record_property):
    rates, missed = corpus_check.catch_rates()
    shown = shown_rates(rates)
    # Shown at the end of the run (tests/cli/lineage/built_projects.py) and here when it fails.
    record_property(CATCH_RATES, shown)
    print(shown)
    assert set(rates) == set(LEAST_CAUGHT)
    low = {
        kind: sorted(set(missed[kind]))[:10]
        for kind, (caught, made) in rates.items()
        if caught < LEAST_CAUGHT[kind] * made
    }
    assert not low, f"{shown}\nmissed in: {low}"


@pytest.mark.parametrize(
    "value, told",
    [
        (-6_999_987.5, True),
        ("north ~Kv7~ ", True),
        (12.5, False),
        # A marked number or date written out: cast to text, built into a key.
        ("ORD--6999899", True),
        ("-6999755.896", True),
        ("due 2324-01-05", True),
        ("20240105", False),
        ("2024-01-05", False),
        ("-42", False),
        # A division by a count that a change made zero.
        (float("inf"), False),
        (float("-inf"), False),
        (float("nan"), False),
    ],
)
def test_a_mark_is_told_from_an_infinity_and_in_text(value, told):
    assert marked(value) is told


ORDERS = corpus.P + "stg_orders."
CUSTOMERS = corpus.P + "stg_customers."


# What the check says of answers made wrong on purpose: a model that it passes as answered
# (orders joined with customers), with one thing changed.
@pytest.mark.xdist_group("lineage_corpus")
@pytest.mark.parametrize(
    ("links", "nodes", "found"),
    [
        # A parent left out.
        (
            {"drop": (CUSTOMERS + "full_name", "full_name")},
            {},
            "missed parent: model.lineage_corpus.stg_customers.full_name -> full_name",
        ),
        # A join key left out of one column.
        (
            {"drop": (ORDERS + "customer_id", "amount")},
            {},
            "missed parent: model.lineage_corpus.stg_orders.customer_id -> amount",
        ),
        # A parent whose change changes nothing in the model.
        (
            {"add": (CUSTOMERS + "segment", "country", {"transform"})},
            {},
            "phantom parent: model.lineage_corpus.stg_customers.segment -> country ['transform']",
        ),
        # A pass-through from a column that changes another column only.
        (
            {"add": (ORDERS + "amount", "country", {"as_is"})},
            {},
            "phantom parent: model.lineage_corpus.stg_orders.amount -> country ['as_is']",
        ),
        (
            {"add": (ORDERS + "amount", "country", {"as_is"})},
            {},
            "not passed through: model.lineage_corpus.stg_orders.amount -> country ['as_is']",
        ),
        # A pass-through said to choose rows, a join key said to give values, and a pass-through
        # said to be computed.
        (
            {"add": (ORDERS + "amount", "amount", {"filter"})},
            {},
            "value parent without a value kind: model.lineage_corpus.stg_orders.amount -> amount",
        ),
        (
            {"add": (ORDERS + "customer_id", "amount", {"transform"})},
            {},
            "row chooser without a row kind: model.lineage_corpus.stg_orders.customer_id -> amount",
        ),
        (
            {"add": (ORDERS + "amount", "amount", {"transform"})},
            {},
            "passed through, not computed: model.lineage_corpus.stg_orders.amount -> amount",
        ),
        # A parent from a relation the model does not read, and from a column it has not got.
        (
            {"add": (corpus.P + "stg_products.price", "amount", {"as_is"})},
            {},
            "link from a relation the model does not read: model.lineage_corpus.stg_products.price",
        ),
        (
            {"add": (ORDERS + "no_such_column", "amount", {"as_is"})},
            {},
            "link from a column its relation does not have: model.lineage_corpus.stg_orders.no",
        ),
        # A column the table does not have, and one of its columns left out.
        ({}, {"add": "extra"}, "nodes: missing [], not built ['extra']"),
        ({}, {"drop": "country"}, "nodes: missing ['country'], not built []"),
    ],
)
def test_the_check_finds_a_wrong_answer(corpus_check, links, nodes, found):
    model = corpus.P + "orders_with_customer"
    assert corpus_check.failures(model) == []
    changed = dict(corpus_check.links[model])
    if "drop" in links:
        parent, column = links["drop"]
        uid, name = parent.rsplit(".", 1)
        del changed[(uid, name, column)]
    if "add" in links:
        parent, column, kinds = links["add"]
        uid, name = parent.rsplit(".", 1)
        changed[(uid, name, column)] = kinds
    columns = (set(corpus_check.nodes[model]) | {nodes.get("add")}) - {nodes.get("drop"), None}
    check = copy.copy(corpus_check)
    check.links = {**corpus_check.links, model: changed}
    check.nodes = {**corpus_check.nodes, model: columns}
    failures = check.failures(model)
    assert any(failure.startswith(found) for failure in failures), failures


# Wrong answers that only the rows' pairing, the rows named one by one, a turn of unique values,
# the marks of a union's branches or the one row of a model show, each with what the check says of
# them.
@pytest.mark.xdist_group("lineage_corpus")
@pytest.mark.parametrize(
    ("name", "link", "kinds", "found"),
    [
        # A LEFT JOIN's key dropped from a column of the side it keeps whole: it pairs that column
        # with the other side's.
        (
            "customer_360",
            (corpus.P + "stg_customers", "customer_id", "full_name"),
            None,
            "missed parent: model.lineage_corpus.stg_customers.customer_id -> full_name: it "
            "chooses rows",
        ),
        # A computation of each row said to choose rows: the rows stay, the value changes.
        (
            "boolean_flags",
            ("seed.lineage_corpus.customers", "country", "is_core_market"),
            {"filter"},
            "value parent without a value kind: seed.lineage_corpus.customers.country -> "
            "is_core_market ['filter']: it changes the column's values on rows that stay",
        ),
        # A union's column, one parent in each branch, said to be computed.
        (
            "union_all_parties",
            ("seed.lineage_corpus.customers", "customer_id", "party_id"),
            {"transform"},
            "passed through, not computed: seed.lineage_corpus.customers.customer_id -> party_id",
        ),
        # A pass-through of a key whose rows a join's condition chooses, said to be computed.
        (
            "implicit_join",
            ("seed.lineage_corpus.orders", "order_id", "order_id"),
            {"transform"},
            "passed through, not computed: seed.lineage_corpus.orders.order_id -> order_id",
        ),
        # In a model of one row, a filter or grouping copied onto a column it leaves as it is,
        # while it changes another: an aggregate's FILTER, a count of another CTE.
        (
            "aggregate_filter_no_group",
            ("seed.lineage_corpus.products", "category", "max_cost"),
            {"filter"},
            "phantom parent: seed.lineage_corpus.products.category -> max_cost ['filter']",
        ),
        (
            "counts_funnel",
            (corpus.P + "stg_events", "customer_id", "buyers"),
            {"group_by"},
            "phantom parent: model.lineage_corpus.stg_events.customer_id -> buyers ['group_by']",
        ),
        # A key cast to text said to choose rows: its marks show through the cast.
        (
            "casts",
            ("seed.lineage_corpus.orders", "order_id", "order_key"),
            {"filter"},
            "value parent without a value kind: seed.lineage_corpus.orders.order_id -> order_key "
            "['filter']: the column holds its marks",
        ),
        # Computations said to choose rows where every clause that chooses rows chooses how many:
        # a conditional sum, a window's order. Neither changes how many rows there are.
        (
            "completed_share",
            ("seed.lineage_corpus.orders", "status", "completed_amount"),
            {"filter"},
            "value parent without a value kind: seed.lineage_corpus.orders.status -> "
            "completed_amount ['filter']: it changes the column but chooses no rows",
        ),
        (
            "named_window",
            ("seed.lineage_corpus.orders", "order_id", "running"),
            {"filter"},
            "value parent without a value kind: seed.lineage_corpus.orders.order_id -> running "
            "['filter']: it changes the column but chooses no rows",
        ),
        # What picks which rows stay said to compute a column that another parent passes through.
        (
            "orders_page_two",
            ("seed.lineage_corpus.orders", "order_id", "status"),
            {"transform"},
            "computed of a pass-through: seed.lineage_corpus.orders.order_id -> status "
            "['transform']: it holds only values that seed.lineage_corpus.orders.status passes "
            "through",
        ),
    ],
)
def test_the_check_tells_kinds_by_the_rows(corpus_check, name, link, kinds, found):
    finds_with_one_link_changed(corpus_check, corpus.P + name, link, kinds, found)


def finds_with_one_link_changed(check, model, link, kinds, found):
    """Holds that the check passes a model's answer, and that it finds what `found` begins with in
    that answer with one link dropped (`kinds` None) or given `kinds`."""
    assert check.failures(model) == []
    changed = {k: v for k, v in check.links[model].items() if k != link}
    if kinds is not None:
        changed[link] = kinds
    failures = check.failures(model, changed)
    assert any(failure.startswith(found) for failure in failures), failures


ORDERS_SEED = "seed.lineage_corpus.orders"
RATES_SEED = "seed.lineage_corpus.fx_rates"


# What picks which rows stay (an ORDER BY under a LIMIT, DISTINCT ON's or a QUALIFY's order), not
# how many, linked to a count of those rows or to the rows of another relation that a join without
# a key repeats: each model's answer without those links, and with one of them.
@pytest.mark.xdist_group("lineage_corpus")
@pytest.mark.parametrize(
    ("name", "which", "phantom"),
    [
        # The count of a CTE cut to two rows: only a change of the rows reaches it.
        (
            "dw_counted_cheapest_two",
            [(ORDERS_SEED, "amount", "picked"), (ORDERS_SEED, "order_id", "picked")],
            (ORDERS_SEED, "amount", "picked", {"filter"}),
        ),
        (
            "dw_counted_first_orders",
            [
                (ORDERS_SEED, "order_date", "customers_with_orders"),
                (ORDERS_SEED, "order_id", "customers_with_orders"),
            ],
            (ORDERS_SEED, "order_date", "customers_with_orders", {"qualify"}),
        ),
        (
            "dw_counted_latest_per_channel",
            [(ORDERS_SEED, "order_date", "channels"), (ORDERS_SEED, "order_id", "channels")],
            (ORDERS_SEED, "order_date", "channels", {"filter"}),
        ),
        # The latest rate beside every order: the orders' rows never change.
        (
            "dw_latest_rate_orders",
            [(RATES_SEED, "rate_date", "order_id"), (RATES_SEED, "rate_date", "amount")],
            (RATES_SEED, "rate_date", "order_id", {"filter"}),
        ),
        (
            "dw_amounts_in_every_currency",
            [(RATES_SEED, "rate_date", "order_id")],
            (RATES_SEED, "rate_date", "order_id", {"filter"}),
        ),
    ],
)
def test_the_check_refuses_what_picks_which_rows_linked_to_how_many(
    corpus_check, name, which, phantom
):
    model = corpus.P + name
    links = {k: v for k, v in corpus_check.links.get(model, {}).items() if k not in which}
    assert corpus_check.failures(model, links) == []
    *link, kinds = phantom
    found = corpus_check.failures(model, {**links, tuple(link): kinds})
    shown = f"{link[0]}.{link[1]} -> {link[2]} {sorted(kinds)}"
    assert found == [f"phantom parent: {shown}"]


@pytest.mark.parametrize(
    ("sql", "how_many"),
    [
        ("select a, count(*) from t where b > 0 group by a having count(*) > 1", True),
        ("select a from t where a in (select b from u where u.c = t.c)", True),
        ("select a from t join u on u.k = t.k union all select b from v", True),
        ("select a, sum(x) over (partition by b order by c) from t, unnest(t.l) as l(e)", True),
        # What chooses the rows of one column, or of some columns only.
        ("select a, count(*) filter (where b > 0) from t group by a", False),
        ("select a, (select max(x) from u where u.k = t.k) from t", False),
        ("with c as (select a from t where b > 0) select a from c", False),
        ("select a from t left join (select k from u where v > 0) as s on s.k = t.k", False),
        ("select a from t left join lateral (select x from u where u.k = t.k) as l on true", False),
        ("pivot t on b in ('x', 'y') using sum(c) group by a", False),
        # What chooses which rows stay.
        ("select a from t qualify row_number() over (partition by a order by b) = 1", False),
        ("select a from t order by b limit 3", False),
        ("select a from t order by b offset 3", False),
        ("select distinct on (a) a, b from t order by a, b", False),
        ("select a from t where a in (select b from u order by c limit 1)", False),
        # What the SQL library cannot read.
        ("select from where", False),
    ],
)
def test_a_query_whose_row_choosers_choose_how_many_is_told_by_its_clauses(sql, how_many):
    assert choosing_how_many(parsed(sql, "duckdb")) is how_many


@pytest.mark.xdist_group("lineage_corpus")
def test_the_check_holds_a_column_named_after_its_expression_to_duckdbs_spelling(corpus_check):
    model = corpus.P + "expr_names_window"
    built = "count() OVER (PARTITION BY event_type)"
    assert corpus_check.failures(model) == []
    check = copy.copy(corpus_check)
    check.nodes = {**corpus_check.nodes, model: {"event_id", built.lower()}}
    assert check.failures(model) == [f"nodes: missing [{built!r}], not built [{built.lower()!r}]"]


# The corpus of PostgreSQL models, judged by the database that built it.
@pytest.mark.xdist_group("lineage_corpus_pg")
@pytest.mark.parametrize("model", corpus_pg.cases())
def test_lineage_agrees_with_postgres(corpus_pg_check, model):
    assert corpus_pg_check.failures(model) == []


@pytest.mark.xdist_group("lineage_corpus_pg")
def test_the_postgres_corpus_is_every_model_of_the_project(corpus_pg_check):
    assert sorted(corpus_pg_check.models) == sorted(corpus_pg.unique_ids())


# A model's parents are the nodes its `ref` and `source` calls name, whatever else is asked: its
# links asked for alone are those of the answer for every model.
@pytest.mark.xdist_group("lineage_corpus_pg")
@pytest.mark.parametrize("model", corpus_pg.cases(corpus_pg.ALONE_FAULTS))
def test_a_models_links_are_the_same_whatever_else_is_asked(corpus_pg_check, model):
    def into(answer):
        links = links_of(answer[0])
        return {key: kinds for key, kinds in links.items() if key[1].startswith(model + ".")}

    assert into(corpus_pg_check.answer([model])) == into(corpus_pg_check.whole)


# A model that reads one table through a seed and through a source: its SQL shows one name for
# both, so the answer says which of them its links name; a model that reads one of them does not.
@pytest.mark.xdist_group("lineage_corpus_pg")
def test_a_relation_read_through_two_nodes_is_told(corpus_pg_check):
    seed, source = "seed.lineage_corpus_pg.accounts", "source.lineage_corpus_pg.raw.accounts"

    def told(name):
        uid = corpus_pg.P + name
        return [(e.type.value, e.msg) for e in corpus_pg_check.whole[2] if e.node_id == uid]

    (kind, message), *others = told("seed_beside_source")
    assert (kind, others) == ("MiscellaneousError", [])
    assert re.fullmatch(
        rf'Reads "[^"]+"\."[^"]+"\."accounts" through each of {seed}, {source}, which name that '
        rf"one relation: its SQL does not tell which read is which, so the links from it name "
        rf"{source}",
        message,
    ), message
    links = links_of(corpus_pg_check.whole[0])
    into = corpus_pg.P + "seed_beside_source."
    assert {p.rsplit(".", 1)[0] for p, c in links if c.startswith(into)} == {source}
    assert told("from_seed") == told("from_source") == []


PG_SEED = "seed.lineage_corpus_pg."


# Wrong answers on PostgreSQL that its own values show: marks in a JSON document and through a cast
# to text, and a parent that the model does not name though it reads its table.
@pytest.mark.xdist_group("lineage_corpus_pg")
@pytest.mark.parametrize(
    ("name", "link", "kinds", "found"),
    [
        (
            "event_colors",
            (PG_SEED + "events", "props", "color"),
            {"filter"},
            "value parent without a value kind: seed.lineage_corpus_pg.events.props -> color "
            "['filter']: the column holds its marks",
        ),
        (
            "purchase_labels",
            (PG_SEED + "purchases", "purchase_id", "label"),
            {"filter"},
            "value parent without a value kind: seed.lineage_corpus_pg.purchases.purchase_id -> "
            "label ['filter']: the column holds its marks",
        ),
        (
            "from_source",
            (PG_SEED + "accounts", "balance", "balance"),
            {"as_is"},
            "link from a node the model does not depend on: seed.lineage_corpus_pg.accounts."
            "balance -> balance ['as_is']",
        ),
    ],
)
def test_the_check_tells_wrong_answers_on_postgres(corpus_pg_check, name, link, kinds, found):
    finds_with_one_link_changed(corpus_pg_check, corpus_pg.P + name, link, kinds, found)
