"""The lineage fixture projects built with dbt-duckdb (and one with dbt-postgres), each once for
every test that uses it (the tests of the lineage builder and of the SQL analysis share them), and
the answers that several of those tests read."""

import contextlib

import pytest

from kestrovan.cli.dbt.dialect import DBTDialect
from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import build_project, open_built
from tests.cli.lineage.projects import corpus, corpus_pg
from tests.cli.lineage.warehouse_check import WarehouseCheck
from tests.cli.lineage.warehouses import DuckDBWarehouse, PostgresWarehouse
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES
from tests.postgres_server import pg_database

# The value kinds of lineage filters.
VALUE = ["as_is", "transform"]


def every_and_value_kinds(root):
    """A built project's whole answer with every kind of edge, and with the value kinds only."""
    return get_lineage(open_built(root), None), get_lineage(open_built(root), None, 0, 1, VALUE)


@pytest.fixture(scope="session")
@starts_dbt
def kinds_root(tmp_path_factory):
    """The lineage_kinds project, built once, with its docs catalog."""
    return build_project(FIXTURES / "lineage_kinds", tmp_path_factory.mktemp("kinds"))


@pytest.fixture(scope="session")
@starts_dbt
def set_ops_root(tmp_path_factory):
    """The lineage_set_ops project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_set_ops", tmp_path_factory.mktemp("set_ops"))


@pytest.fixture(scope="session")
def every_kind(set_ops_root):
    return get_lineage(open_built(set_ops_root), None)


@pytest.fixture(scope="session")
def value_only(set_ops_root):
    return get_lineage(open_built(set_ops_root), None, 0, 1, VALUE)


@pytest.fixture(scope="session")
@starts_dbt
def names_unpivot_root(tmp_path_factory):
    """The lineage_names_unpivot project, built once with its docs catalog."""
    return build_project(
        FIXTURES / "lineage_names_unpivot", tmp_path_factory.mktemp("names_unpivot")
    )


@pytest.fixture(scope="session")
def names_unpivot_whole(names_unpivot_root):
    return get_lineage(open_built(names_unpivot_root), None)


@pytest.fixture(scope="session")
@starts_dbt
def text_positions_root(tmp_path_factory):
    """The lineage_text_positions project, built once with its docs catalog."""
    return build_project(
        FIXTURES / "lineage_text_positions", tmp_path_factory.mktemp("text_positions")
    )


@pytest.fixture(scope="session")
def text_positions_whole(text_positions_root):
    return get_lineage(open_built(text_positions_root), None)


@pytest.fixture(scope="session")
@starts_dbt
def nested_root(tmp_path_factory):
    """The lineage_nested project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_nested", tmp_path_factory.mktemp("nested"))


@pytest.fixture(scope="session")
def nested_whole(nested_root):
    """Whole-project lineage of the built project."""
    return get_lineage(open_built(nested_root), None)


@pytest.fixture(scope="session")
@starts_dbt
def pivot_star_root(tmp_path_factory):
    """The lineage_pivot_star project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_pivot_star", tmp_path_factory.mktemp("pivot_star"))


@pytest.fixture(scope="session")
def pivot_star_whole(pivot_star_root):
    """Whole-project lineage of the built project."""
    return get_lineage(open_built(pivot_star_root), None)


@pytest.fixture(scope="session")
@starts_dbt
def rw_root(tmp_path_factory):
    """The lineage_recursive_widths project, built once with its docs catalog."""
    return build_project(
        FIXTURES / "lineage_recursive_widths", tmp_path_factory.mktemp("recursive_widths")
    )


@pytest.fixture(scope="session")
def rw_answers(rw_root):
    """The whole project's answer with every kind of edge, and with the value kinds only."""
    return every_and_value_kinds(rw_root)


@pytest.fixture(scope="session")
@starts_dbt
def star_names_root(tmp_path_factory):
    """The lineage_star_names project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_star_names", tmp_path_factory.mktemp("star_names"))


@pytest.fixture(scope="session")
def star_names_answers(star_names_root):
    """The whole project's answer with every kind of edge, and with the value kinds only."""
    return every_and_value_kinds(star_names_root)


@pytest.fixture(scope="session")
@starts_dbt
def shapes_root(tmp_path_factory):
    """The lineage_shapes project (a local package, an ephemeral model, a snapshot), built once."""
    return build_project(FIXTURES / "lineage_shapes", tmp_path_factory.mktemp("shapes"))


@pytest.fixture(scope="session")
def shapes_whole(shapes_root):
    """Whole-project lineage of the built project."""
    return get_lineage(open_built(shapes_root), None)


@pytest.fixture(scope="session")
@starts_dbt
def faults_root(tmp_path_factory):
    """The lineage_faults project, built once, with its docs catalog."""
    return build_project(FIXTURES / "lineage_faults", tmp_path_factory.mktemp("faults"))


@pytest.fixture(scope="session")
@starts_dbt
def unpivot_joins_root(tmp_path_factory):
    """The lineage_unpivot_joins project, built once with its docs catalog."""
    return build_project(
        FIXTURES / "lineage_unpivot_joins", tmp_path_factory.mktemp("unpivot_joins")
    )


@pytest.fixture(scope="session")
def unpivot_joins_whole(unpivot_joins_root):
    """Whole-project lineage of the built project."""
    return get_lineage(open_built(unpivot_joins_root), None)


@pytest.fixture(scope="session")
@starts_dbt
def subquery_filters_root(tmp_path_factory):
    """The lineage_subquery_filters project, built once with its docs catalog."""
    return build_project(
        FIXTURES / "lineage_subquery_filters", tmp_path_factory.mktemp("subquery_filters")
    )


@pytest.fixture(scope="session")
def subquery_filters_answers(subquery_filters_root):
    """The whole project's answer with every kind of edge, and with the value kinds only."""
    return every_and_value_kinds(subquery_filters_root)


@pytest.fixture(scope="session")
@starts_dbt
def files_named_root(tmp_path_factory):
    """The lineage_files_named project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_files_named", tmp_path_factory.mktemp("files_named"))


@pytest.fixture(scope="session")
@starts_dbt
def clauses_fields_root(tmp_path_factory):
    """The lineage_clauses_fields project, built once with its docs catalog."""
    return build_project(
        FIXTURES / "lineage_clauses_fields", tmp_path_factory.mktemp("clauses_fields")
    )


@pytest.fixture(scope="session")
def clauses_fields_answers(clauses_fields_root):
    """The whole project's answer with every kind of edge, and with the value kinds only."""
    return every_and_value_kinds(clauses_fields_root)


@pytest.fixture(scope="session")
@starts_dbt
def rows_names_root(tmp_path_factory):
    """The lineage_rows_names project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_rows_names", tmp_path_factory.mktemp("rows_names"))


@pytest.fixture(scope="session")
def rows_names_answers(rows_names_root):
    """The whole project's answer with every kind of edge, and with the value kinds only."""
    return every_and_value_kinds(rows_names_root)


@pytest.fixture(scope="session")
@starts_dbt
def corpus_root(tmp_path_factory):
    """The lineage_corpus project built once; its snapshot is taken a second time with some
    customers changed, so that it holds history."""
    return build_project(
        corpus.ROOT,
        tmp_path_factory.mktemp("corpus"),
        after_build=[["build", "--select", "customers_snapshot+", "--vars", "{snapshot_round: 2}"]],
    )


@pytest.fixture(scope="session")
def corpus_check(corpus_root):
    """The whole project's lineage, judged by the warehouse that built it."""
    answer = get_lineage(open_built(corpus_root), None)
    warehouse = DuckDBWarehouse(corpus_root / corpus.DATABASE, corpus.NAME)
    check = WarehouseCheck(corpus_root, warehouse, answer)
    yield check.judge(corpus.P + name for name in corpus.UNJUDGED)
    check.warehouse.close()


@pytest.fixture(scope="session")
@starts_dbt
def corpus_pg_check(postgres, tmp_path_factory):
    """The lineage_corpus_pg project built on a database of its own on the session's PostgreSQL
    server, and its whole lineage judged by that database (which the check spends). Its `answer`
    gives the answer of any selection of its nodes."""
    with pg_database(postgres) as facts:
        env = {f"KESTROVAN_PG_{key.upper()}": str(value) for key, value in facts.items()}
        root = build_project(
            corpus_pg.ROOT,
            tmp_path_factory.mktemp("corpus_pg"),
            env=env,
            before_build=[["seed"]],
        )

        def answer(node_ids=None):
            # The project's profile reads the connection from the environment.
            with pytest.MonkeyPatch.context() as patch:
                for key, value in env.items():
                    patch.setenv(key, value)
                return get_lineage(open_built(root, DBTDialect.POSTGRES), node_ids)

        whole = answer()
        check = WarehouseCheck(root, PostgresWarehouse(facts), whole)
        check.answer, check.whole = answer, whole
        yield check.judge()
        check.warehouse.close()


# The catch rates of the warehouse check's self-test, shown at the end of the run, also when the
# test ran in a worker process (its report carries them).
CATCH_RATES = "warehouse check catch rates"
_catch_rates = []


def pytest_runtest_logreport(report):
    if report.when == "call":
        _catch_rates.extend(text for name, text in report.user_properties if name == CATCH_RATES)


def pytest_terminal_summary(terminalreporter):
    for text in _catch_rates:
        terminalreporter.write_sep("-", "lineage warehouse check: answers made wrong, caught")
        terminalreporter.write_line(text)


@pytest.fixture(scope="session")
@starts_dbt
def duckdb_names_root(tmp_path_factory):
    """The lineage_duckdb_names project, built once with its docs catalog."""
    return build_project(FIXTURES / "lineage_duckdb_names", tmp_path_factory.mktemp("duckdb_names"))


@pytest.fixture(scope="session")
def duckdb_names_answers(duckdb_names_root):
    """The whole project's answer with every kind of edge, and with the value kinds only."""
    return every_and_value_kinds(duckdb_names_root)


@pytest.fixture(scope="session")
@starts_dbt
def records_root(tmp_path_factory):
    """The lineage_records project, built once with its docs catalog (but for the models that
    DuckDB refuses, which are only compiled)."""
    return build_project(
        FIXTURES / "lineage_records", tmp_path_factory.mktemp("records"), exclude="tag:refused"
    )


@pytest.fixture(scope="session")
def records_whole(records_root):
    """Whole-project lineage of the built project, asked in its folder, whose files its models
    name by paths relative to it."""
    with contextlib.chdir(records_root):
        return get_lineage(open_built(records_root), None)
