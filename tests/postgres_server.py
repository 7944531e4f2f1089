"""A throwaway PostgreSQL server on 127.0.0.1 for the tests that need one (and the preview
benchmark), started once per test session (per worker under xdist), and a database of each test's
own on it."""

import contextlib
import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile

import pytest

PG_DATABASE = "kestrovan_test"
PG_USER = "kestrovan"


class PgUnavailable(RuntimeError):
    """A PostgreSQL server cannot be run here (no binaries, no `postgres` user as root, initdb or
    the start failed)."""


def pg_binaries():
    """initdb and pg_ctl of the newest installed server, from PATH or Debian's versioned folders."""
    found = []
    for initdb in glob.glob("/usr/lib/postgresql/*/bin/initdb"):
        version = os.path.basename(os.path.dirname(os.path.dirname(initdb)))
        if version.isdigit():
            found.append((int(version), os.path.dirname(initdb)))
    folders = [folder for _, folder in sorted(found, reverse=True)]
    on_path = shutil.which("initdb")
    if on_path:
        folders.append(os.path.dirname(on_path))
    for folder in folders:
        initdb, pg_ctl = os.path.join(folder, "initdb"), os.path.join(folder, "pg_ctl")
        if os.access(initdb, os.X_OK) and os.access(pg_ctl, os.X_OK):
            return initdb, pg_ctl
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def log_tail(path, lines=30):
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            return "".join(log.readlines()[-lines:])
    except OSError:
        return "(no server log)"


class PgServer:
    """One data folder under a private temporary folder, driven through initdb and pg_ctl.

    The server refuses to run as root, so as root the folder is handed to the `postgres` system
    user and the binaries run through runuser."""

    def __init__(self, initdb, pg_ctl):
        self.initdb, self.pg_ctl = initdb, pg_ctl
        self.base = tempfile.mkdtemp(prefix="kestrovan-pg-")
        self.data = os.path.join(self.base, "data")
        self.log = os.path.join(self.base, "server.log")
        self.prefix = []
        if os.geteuid() == 0:
            try:
                owner = pwd.getpwnam("postgres")
            except KeyError:
                raise PgUnavailable(
                    "running as root and there is no `postgres` system user"
                ) from None
            runuser = shutil.which("runuser")
            if runuser is None:
                raise PgUnavailable("running as root and runuser is not available")
            os.chown(self.base, owner.pw_uid, owner.pw_gid)
            self.owner = (owner.pw_uid, owner.pw_gid)
            self.prefix = [runuser, "-u", "postgres", "--"]
        else:
            self.owner = None

    def run(self, *argv, timeout=120):
        return subprocess.run(
            [*self.prefix, *argv],
            cwd=self.base,
            capture_output=True,
            text=True,
            timeout=timeout,
            env={**os.environ, "LC_ALL": "C", "LANG": "C"},
        )

    def init(self, superuser, password):
        pwfile = os.path.join(self.base, "pwfile")
        with open(pwfile, "w", encoding="utf-8") as out:
            out.write(password + "\n")
        if self.owner:
            os.chown(pwfile, *self.owner)
        os.chmod(pwfile, 0o600)
        try:
            done = self.run(
                self.initdb,
                "-D",
                self.data,
                "-U",
                superuser,
                "--pwfile",
                pwfile,
                "--auth-local=trust",
                "--auth-host=scram-sha-256",
                "-E",
                "UTF8",
                "--no-locale",
                "--no-sync",
            )
        finally:
            os.unlink(pwfile)
        if done.returncode != 0:
            raise PgUnavailable(f"initdb failed:\n{done.stdout}{done.stderr}")

    def start(self, port, settings=None):
        # Only loopback TCP and a socket inside the private folder: nothing another server or
        # another test worker uses. Durability is not wanted for throwaway data.
        settings = {
            "listen_addresses": "'127.0.0.1'",
            "port": str(port),
            "unix_socket_directories": f"'{self.base}'",
            "fsync": "off",
            "synchronous_commit": "off",
            "full_page_writes": "off",
            "max_connections": "50",
            **(settings or {}),
        }
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a", encoding="utf-8") as conf:
            conf.writelines(f"{key} = {value}\n" for key, value in settings.items())
        done = self.run(self.pg_ctl, "-D", self.data, "-l", self.log, "-w", "-t", "60", "start")
        return done.returncode == 0

    def stop(self):
        self.run(self.pg_ctl, "-D", self.data, "-m", "fast", "-w", "stop")

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


@contextlib.contextmanager
def pg_server(user, database, settings=None):
    """A PostgreSQL server on 127.0.0.1 for the scope, with a password-protected role `user`
    (CREATEDB) owning the database `database`; yields the connection facts
    {"host", "port", "user", "password", "dbname"}. `settings` are added to the server's
    configuration. Raises PgUnavailable when no server can be run here."""
    import psycopg2

    binaries = pg_binaries()
    if binaries is None:
        raise PgUnavailable("PostgreSQL server binaries (initdb, pg_ctl) are not installed")
    server = PgServer(*binaries)
    try:
        admin, admin_password = "kestrovan_admin", secrets.token_urlsafe(24)
        try:
            server.init(admin, admin_password)
        except subprocess.TimeoutExpired as e:
            raise PgUnavailable(f"PostgreSQL initdb failed: {e}") from e

        # Another process may take the probed port before the server binds it: try a few.
        for _ in range(3):
            port = free_port()
            if server.start(port, settings):
                break
            server.stop()
        else:
            raise PgUnavailable(
                f"PostgreSQL server did not start; log tail:\n{log_tail(server.log)}"
            )

        try:
            facts = {
                "host": "127.0.0.1",
                "port": port,
                "user": user,
                "password": secrets.token_urlsafe(24),
                "dbname": database,
            }
            setup = psycopg2.connect(
                host="127.0.0.1", port=port, user=admin, password=admin_password, dbname="postgres"
            )
            setup.autocommit = True
            with setup.cursor() as cursor:
                # CREATEDB: a test makes a database of its own (postgres_db).
                cursor.execute(
                    f"create role {user} login createdb password %s", (facts["password"],)
                )
                cursor.execute(f"create database {database} owner {user}")
            setup.close()
            yield facts
        finally:
            server.stop()
    finally:
        server.remove()


def pg_database(postgres):
    """A database of its own on the session's PostgreSQL server, dropped afterwards (a context
    manager yielding its connection facts)."""
    import psycopg2

    @contextlib.contextmanager
    def scope():
        facts = {**postgres, "dbname": f"kv_{secrets.token_hex(6)}"}
        admin = psycopg2.connect(**postgres)
        admin.autocommit = True
        try:
            with admin.cursor() as cursor:
                cursor.execute(f"create database {facts['dbname']}")
            yield facts
            with admin.cursor() as cursor:
                cursor.execute(f"drop database if exists {facts['dbname']} with (force)")
        finally:
            admin.close()

    return scope()


@pytest.fixture(scope="session")
def postgres():
    """A PostgreSQL server of this test session (of this worker, under xdist) on 127.0.0.1.

    Yields the connection facts of a fresh database owned by a password-protected role:
    {"host", "port", "user", "password", "dbname"}. Skips when the server cannot be started."""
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
    with pg_database(postgres) as facts:
        yield facts
