"""A throwaway PostgreSQL server on 127.0.0.1 for the tests that need one, started once per test
session (per worker under xdist), and a database of each test's own on it."""

import contextlib

import pytest

PG_DATABASE = "kestrovan_test"
PG_USER = "kestrovan"


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server of this test session (of this worker, under xdist) on 127.0.0.1.

    Yields the connection facts of a fresh database owned by a password-protected role:
    {"host", "port", "user", "password", "dbname"}. Skips when the server cannot be started."""
    from tests.helpers import PgUnavailable, pg_binaries, pg_server

    if pg_binaries() is None:
        pytest.skip("PostgreSQL server binaries (initdb, pg_ctl) are not installed")
    pytest.importorskip("psycopg2")
    with contextlib.ExitStack() as stack:
        try:
            facts = stack.enter_context(pg_server(PG_USER, PG_DATABASE))
        except PgUnavailable as e:
            pytest.skip(f"cannot run a PostgreSQL server: {e}")
        yield facts


@pytest.fixture
def postgres_db(postgres):
    """A database of this test alone on the session's server; its connection facts."""
    from tests.helpers import pg_database

    with pg_database(postgres) as facts:
        yield facts
