"""The warehouses that judge column lineage (tests/cli/lineage/warehouse_check.py): a copy of every
relation of a built project, whose name can stand for its rows changed one way at a time, on DuckDB
(in memory) and on PostgreSQL (in a schema of the database dbt built).

The changes of a column: its values turned by one row (the same values on other rows), all set to
one of its values (they collide), all set to NULL, all marked (each value made a new one that is
told at sight, equal values staying equal and in the same order: a number less by millions and, if
it has a fraction, a little more; a text followed by a blank and letters of both cases; a date
centuries later; every text and number of a JSON document marked so), for numbers and dates
all marked in reverse order; and on one row at a time (the first, and one holding the greatest and
the least value), the value set to NULL or marked. The changes of a relation's rows: its first row
dropped, its first row twice, its first row alone, and no row at all."""

import threading
import time as clock

import duckdb

# The ways one column is changed, on every row.
CHANGES = ("turned", "one value", "null", "marked", "reversed")
# The ways one value is changed, on the first row that holds one and on one that holds the greatest
# and the least value: set to NULL, marked.
ONE_ROW_CHANGES = ("null", "marked")
# The ways the rows of a relation are changed, each on its first row: dropped, repeated, left alone,
# and every row dropped.
ROW_CHANGES = ("row dropped", "row repeated", "one row left", "no rows")
# A marked text ends with MARK, a marked number is MARK_NUMBER less, a marked date or timestamp is
# MARK_YEARS later.
MARK = " ~Kv7~ "
MARK_NUMBER = 7_000_000
MARK_YEARS = 300
NUMBER_TYPES = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "DOUBLE", "FLOAT", "REAL")
# The schema of the copies of the built relations.
COPIES = "kv_copies"
# The longest a run of a model's SQL may take: a change can make a recursive CTE loop for ever.
RUN_SECONDS = 5


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def mark_of(column, kind, reverse=False):
    """The SQL that marks a column of a type (as DuckDB names it), in reverse order for numbers and
    dates with `reverse`, or None for a type that has no such mark. A mark is told from what an
    everyday function makes of the value: a number less by millions and, with a fraction, a little
    more, so that abs, round and casts change it; a text followed by a blank and letters of both
    cases, so that trim, lower and upper change it; a date centuries later. The SQL is read alike by
    DuckDB and PostgreSQL."""
    number = f"-{column}" if reverse else column
    if kind in NUMBER_TYPES[:5]:
        return f"{number} - {MARK_NUMBER}"
    if kind in NUMBER_TYPES or kind.startswith("DECIMAL"):
        return f"{number} - {MARK_NUMBER}.004"
    for prefix, cast in (("DATE", "integer"), ("TIMESTAMP", None)):
        if not kind.startswith(prefix):
            continue
        if not reverse:
            later = f"{column} + interval '{MARK_YEARS} years'"
            return f"cast({later} as date)" if cast else later
        # Days between dates are a whole number, which a date takes away only as an integer.
        since = f"{column} - {prefix.lower()} '2000-01-01'"
        since = f"cast({since} as {cast})" if cast else f"({since})"
        return f"{prefix.lower()} '2400-01-01' - {since}"
    if kind == "VARCHAR" and not reverse:
        return f"{column} || '{MARK}'"
    if kind in ("JSON", "JSONB") and not reverse:
        marked = f"{COPIES}.kv_mark(cast({column} as jsonb))"
        return f"cast({marked} as json)" if kind == "JSON" else marked
    return None


class Copies:
    """The relations of a built database, each copied once, whose names stand for their copies as
    they are or changed one way at a time. A subclass gives the connection: `_query` (the rows of
    a statement), `Error` (what its driver raises), `ROW_ID` (the column or pseudo-column that
    numbers a copy's rows from 0 in the order they were copied), `LIST` (the aggregate that makes a
    list), `_describe_copy` and `_replace_view`."""

    ROW_ID = "rowid"
    LIST = "list"

    def __init__(self):
        # relation name as dbt writes it -> the table that holds its rows as built
        self.copies = {}
        self.described, self.changed, self.built_rows = {}, {}, {}
        self.runs = 0

    def types(self, relation):
        """The relation's column types by name (as DuckDB names them), in the order of its
        columns."""
        if relation not in self.described:
            self.described[relation] = self._describe_copy(self.copies[relation])
        return self.described[relation]

    def columns(self, relation):
        """The relation's column names, in order."""
        return list(self.types(relation))

    def rows(self, relation):
        """The relation's rows as built, in the order they were copied."""
        if relation not in self.built_rows:
            self.built_rows[relation] = self._query(
                f"select {self._listed(relation)} from {self.copies[relation]} "
                f"order by {self.ROW_ID}"
            )
        return self.built_rows[relation]

    def _listed(self, relation, replaced=None):
        """The relation's columns as a select list, the one `replaced` names (column, SQL) given
        by its SQL."""
        out = []
        for column in self.columns(relation):
            if replaced and column == replaced[0]:
                out.append(f"{replaced[1]} as {quoted(column)}")
            else:
                out.append(quoted(column))
        return ", ".join(out)

    def change(self, relation, column, how, row=None):
        """The relation's name stands for its rows with `column` changed `how`, on every row or
        on the row whose row id is `row`; False when that would change nothing (fewer than two
        rows to turn, a type that has no mark)."""
        copy, c = self.copies[relation], quoted(column)
        if how == "turned":
            count = self._query(f"select count(*) from {copy}")[0][0]
            if count < 2:
                return False
            value = (
                f"(select {self.LIST}({c} order by {self.ROW_ID}) from {copy})"
                f"[({self.ROW_ID} + 1) % {count} + 1]"
            )
        elif how == "one value":
            value = f"(select {c} from {copy} where {c} is not null order by {self.ROW_ID} limit 1)"
        elif how in ("marked", "reversed"):
            value = mark_of(c, self.types(relation)[column], how == "reversed")
            if value is None:
                return False
        else:
            value = f"case when false then {c} end"
        if row is not None:
            value = f"case when {self.ROW_ID} = {row} then {value} else {c} end"
        listed = self._listed(relation, (column, value))
        if not self._put_view(
            relation, f"select {listed} from {copy} order by {self.ROW_ID}", (column, value)
        ):
            return False
        self.changed = {(relation, column): value}
        return True

    def change_rows(self, relation, how):
        """The relation's name stands for its rows changed `how` (ROW_CHANGES), each change on its
        first row; False for a relation without rows."""
        copy, listed, rid = self.copies[relation], self._listed(relation), self.ROW_ID
        if not self._query(f"select count(*) from {copy}")[0][0]:
            return False
        if how == "row repeated":
            sql = (
                f"select {listed} from (select {listed}, {rid} as kv_at, 0 as kv_again from {copy} "
                f"union all select {listed}, {rid}, 1 from {copy} where {rid} = 0) as kv_rows "
                "order by kv_at, kv_again"
            )
        else:
            kept = {"row dropped": f"{rid} <> 0", "one row left": f"{rid} = 0"}.get(how, "false")
            sql = f"select {listed} from {copy} where {kept} order by {rid}"
        self._put_view(relation, sql)
        self.changed = {}
        return True

    def picked_rows(self, relation, column):
        """The row ids of the first row that holds a value of the column, and of a row that holds
        its greatest and its least value."""
        copy, c = self.copies[relation], quoted(column)
        picked = set()
        for order in (self.ROW_ID, f"{c} desc, {self.ROW_ID}", f"{c}, {self.ROW_ID}"):
            found = self._query(
                f"select {self.ROW_ID} from {copy} where {c} is not null order by {order} limit 1"
            )
            if found:
                picked.add(found[0][0])
        return sorted(picked)

    def values(self, relation, column):
        """The non-null values of a column as the relation's name gives it now, as they come."""
        rows = self._query(f"select distinct {quoted(column)} from {relation}")
        return [row[0] for row in rows if row[0] is not None]

    def cell(self, relation, column, row):
        """The value of a column on one row as the relation's name gives it now."""
        copy, c = self.copies[relation], quoted(column)
        return self._query(
            f"select {self.changed.get((relation, column), c)} from {copy} "
            f"where {self.ROW_ID} = {row}"
        )[0][0]

    def value_pairs(self, relation, column):
        """Each value of a column beside what the change of every row made of it, as they come."""
        copy, c = self.copies[relation], quoted(column)
        return self._query(f"select distinct {c}, {self.changed[(relation, column)]} from {copy}")

    def _put_view(self, relation, sql, replaced=None):
        """The relation's name made a view of `sql`; False where the SQL of a change (`replaced`:
        the column and its SQL) does not take the column's type, the relation then restored."""
        try:
            self._replace_view(relation, sql)
        except self.Error:
            if replaced is None:
                raise
            self.restore(relation)
            return False
        return True

    def restore(self, relation):
        self.changed = {}
        self._put_view(
            relation,
            f"select {self._listed(relation)} from {self.copies[relation]} order by {self.ROW_ID}",
        )


class DuckDBWarehouse(Copies):
    """An in-memory copy of a built DuckDB database."""

    dialect = "duckdb"

    def __init__(self, database_file, database_name):
        super().__init__()
        self.con = duckdb.connect()
        self.Error = duckdb.Error
        # One thread: the same input gives its rows in the same order every time.
        self.con.execute("set threads = 1")
        self.con.execute("set memory_limit = '1GB'")
        path = str(database_file).replace("'", "''")
        self.con.execute(f"attach '{path}' as {quoted(database_name)} (read_only)")
        listed = self._query(
            "select schema_name, table_name from duckdb_tables() where database_name = $1 "
            "union all select schema_name, view_name from duckdb_views() "
            "where database_name = $1 and not internal order by all",
            [database_name],
        )
        self.con.execute(f"create schema memory.{COPIES}")
        for index, (schema, name) in enumerate(listed):
            relation = ".".join(map(quoted, (database_name, schema, name)))
            self.copies[relation] = f"memory.{COPIES}.r{index}"
            self.con.execute(f"create table {self.copies[relation]} as select * from {relation}")
        self.con.execute(f"detach {quoted(database_name)}")
        self.con.execute(f"attach ':memory:' as {quoted(database_name)}")
        for schema in sorted({schema for schema, _ in listed}):
            self.con.execute(
                f"create schema if not exists {quoted(database_name)}.{quoted(schema)}"
            )
        for relation in self.copies:
            self.restore(relation)
        self.con.execute(f"use {quoted(database_name)}")
        self.running, self.closed = None, threading.Event()
        self.watchdog = threading.Thread(target=self._watch, daemon=True)
        self.watchdog.start()

    def _query(self, sql, parameters=None):
        return self.con.execute(sql, parameters).fetchall()

    def _describe_copy(self, copy):
        return {row[0]: row[1] for row in self._query(f"describe {copy}")}

    def describe(self, sql):
        """The names and types of the columns of a query."""
        return [(row[0], row[1]) for row in self.run(f"describe select * from ({sql}\n)")[0]]

    def _replace_view(self, relation, sql):
        self.con.execute(f"create or replace view {relation} as {sql}")

    def run(self, sql):
        """The rows of a query and its column names. A query that runs longer than RUN_SECONDS
        is interrupted: a duckdb.Error."""
        self.runs += 1
        self.running = (self.runs, clock.monotonic())
        try:
            result = self.con.execute(sql)
            return result.fetchall(), [d[0] for d in result.description]
        finally:
            self.running = None

    def _watch(self):
        # One thread watches every run: a timer thread for each would cost more than most runs.
        # Waits on an event, never on time.sleep, which other tests of the session replace.
        while not self.closed.wait(0.25):
            running = self.running
            if running and clock.monotonic() - running[1] > RUN_SECONDS and self.running is running:
                self.con.interrupt()

    def close(self):
        self.closed.set()
        self.watchdog.join()
        self.con.close()


# PostgreSQL's names of the types the check tells apart, as DuckDB names them.
POSTGRES_TYPES = {
    "smallint": "SMALLINT",
    "integer": "INTEGER",
    "bigint": "BIGINT",
    "numeric": "DECIMAL",
    "real": "REAL",
    "double precision": "DOUBLE",
    "date": "DATE",
    "timestamp without time zone": "TIMESTAMP",
    "timestamp with time zone": "TIMESTAMP WITH TIME ZONE",
    "text": "VARCHAR",
    "character varying": "VARCHAR",
    "boolean": "BOOLEAN",
    "json": "JSON",
    "jsonb": "JSONB",
}

# Marks every text of a JSON document (as `mark_of` marks a text) and every number (as it marks a
# number), its keys kept, so that what a function or an operator takes out of a document shows
# them.
POSTGRES_JSON_MARK = f"""
create function {COPIES}.kv_mark(document jsonb) returns jsonb language sql immutable as $$
    select case jsonb_typeof(document)
        when 'object' then coalesce(
            (select jsonb_object_agg(key, {COPIES}.kv_mark(value))
             from jsonb_each(document)), '{{}}'::jsonb)
        when 'array' then coalesce(
            (select jsonb_agg({COPIES}.kv_mark(value) order by at)
             from jsonb_array_elements(document) with ordinality as e(value, at)), '[]'::jsonb)
        when 'string' then to_jsonb((document #>> '{{}}') || '{MARK}')
        when 'number' then to_jsonb((document #>> '{{}}')::numeric - {MARK_NUMBER})
        else document
    end
$$
"""


class PostgresWarehouse(Copies):
    """The relations of a PostgreSQL database that dbt built, each copied into a schema of its
    own and its name made a view over its copy (the database is spent: the tests build it for the
    check alone). `facts`: the connection facts (host, port, user, password, dbname)."""

    dialect = "postgres"
    ROW_ID = "kv_row"
    LIST = "array_agg"

    def __init__(self, facts):
        import psycopg2

        super().__init__()
        self.Error = psycopg2.Error
        self.con = psycopg2.connect(**facts)
        self.con.autocommit = True
        listed = self._query(
            "select table_schema, table_name, table_type from information_schema.tables "
            "where table_schema not in ('pg_catalog', 'information_schema') "
            "order by table_schema, table_name"
        )
        self._execute(f"create schema {COPIES}")
        # The function calls itself, which PostgreSQL reads at its first call only this way.
        self._execute("set check_function_bodies = off")
        self._execute(POSTGRES_JSON_MARK)
        self.built = {}
        for index, (schema, name, kind) in enumerate(listed):
            relation = ".".join(map(quoted, (facts["dbname"], schema, name)))
            short = f"{quoted(schema)}.{quoted(name)}"
            self.copies[relation] = f"{COPIES}.r{index}"
            self._execute(
                f"create table {self.copies[relation]} as "
                f"select row_number() over () - 1 as kv_row, * from {short}"
            )
            self.built[relation] = "view" if kind == "VIEW" else "table"
        for relation, kind in self.built.items():
            self._execute(f"drop {kind} {relation} cascade")
            self.restore(relation)
        self._execute(f"set statement_timeout = '{RUN_SECONDS}s'")
        self.type_names = dict(self._query("select oid, format_type(oid, null) from pg_type"))

    def _query(self, sql, parameters=None):
        with self.con.cursor() as cursor:
            cursor.execute(sql, parameters)
            return cursor.fetchall()

    def _execute(self, sql):
        with self.con.cursor() as cursor:
            cursor.execute(sql)

    def _type(self, name):
        return POSTGRES_TYPES.get(name, name.upper())

    def _describe_copy(self, copy):
        schema, table = copy.split(".")
        rows = self._query(
            "select a.attname, format_type(a.atttypid, null) from pg_attribute a "
            "join pg_class c on c.oid = a.attrelid join pg_namespace n on n.oid = c.relnamespace "
            "where n.nspname = %s and c.relname = %s and a.attnum > 0 and not a.attisdropped "
            "order by a.attnum",
            (schema, table),
        )
        return {name: self._type(kind) for name, kind in rows if name != self.ROW_ID}

    def describe(self, sql):
        """The names and types of the columns of a query."""
        with self.con.cursor() as cursor:
            cursor.execute(f"select * from ({sql}\n) as kv_query limit 0")
            return [(d.name, self._type(self.type_names[d.type_code])) for d in cursor.description]

    def _replace_view(self, relation, sql):
        # A view whose columns change type cannot be replaced: it is made again.
        self._execute(f"drop view if exists {relation}; create view {relation} as {sql}")

    def run(self, sql):
        """The rows of a query and its column names. A query that runs longer than RUN_SECONDS
        is cancelled: an error of the driver."""
        self.runs += 1
        with self.con.cursor() as cursor:
            cursor.execute(sql)
            return cursor.fetchall(), [d.name for d in cursor.description]

    def close(self):
        self.con.close()
