"""Column lineage judged by the warehouse itself. Every model of a built dbt-duckdb project runs
again in DuckDB, once as it stands and once for each change of one column of a relation it reads
(the column's values turned by one row, set to one of its values, set to NULL), and what changes in
the model's rows is held against the links of the lineage answer:

- nodes: a model's columns in the answer are those of the table DuckDB built, those that DuckDB
  names after an expression that the SQL leaves unnamed spelled as DuckDB spells them (a column
  that a star passes on may be in lower case, as every other column);
- no phantom parent: each link's column changes the model's rows; a link that holds `as_is` alone
  must change the values of the very column it leads to (or the number of rows);
- no missed parent: a column whose change changes which values a model column holds is a parent of
  that column, unless the model has a problem record;
- a pass-through is true: where a column's links hold `as_is` and none holds `transform` (a chain
  of CTEs merges kinds), each of its values is a value of one of its `as_is` parents, as text;
  and in a query without CTEs or derived tables, where nothing merges kinds, each `as_is` parent
  gives the column some of its values.

The changed relation stands in for the built one under the name the model's compiled SQL gives it,
so the SQL runs as dbt compiled it: every relation of the built database is copied into memory
once, and the name of each is a view over its copy, replaced for one change at a time."""

import json
import math
import threading
import time as clock
from collections import Counter
from dataclasses import dataclass, field
from datetime import date, datetime, time
from decimal import Decimal
from pathlib import Path

import duckdb
import sqlglot
from sqlglot import exp

# The ways one column is changed: turned by one row, set to one of its values, set to NULL.
CHANGES = ("turned", "one value", "null")
# The schema of the in-memory copies of the built relations.
COPIES = "kv_copies"
# The longest a run of a model's SQL may take: a change can make a recursive CTE loop for ever.
RUN_SECONDS = 5


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


def frozen(value):
    """A value as a hashable key; a float to 12 significant digits, so that a sum added up in
    another order is the same sum."""
    kind = type(value)
    if kind is float:
        return "nan" if math.isnan(value) else float(f"{value:.12g}")
    if kind is list or kind is tuple:
        return tuple(frozen(v) for v in value)
    if kind is dict:
        return tuple((k, frozen(v)) for k, v in value.items())
    return value


def frozen_rows(rows):
    return [tuple(frozen(v) for v in row) for row in rows]


def as_text(value):
    """A frozen value as text, numbers of every type alike (a union may widen an integer)."""
    if isinstance(value, bool):
        return str(value).lower()
    if isinstance(value, int | float | Decimal):
        number = float(value)
        return str(int(number)) if number.is_integer() else f"{number:.12g}"
    if isinstance(value, datetime | date | time):
        return value.isoformat()
    return str(value)


def unchained(sql):
    """Whether a query has neither CTEs nor derived tables (a subquery in FROM or JOIN); False
    when the SQL library cannot read it."""
    try:
        tree = sqlglot.parse_one(sql, dialect="duckdb")
    except (sqlglot.errors.SqlglotError, RecursionError):
        return False
    return tree.find(exp.CTE) is None and not any(
        isinstance(q.parent, exp.From | exp.Join) for q in tree.find_all(exp.Subquery)
    )


def expression_names(sql, outputs):
    """Of a query's output columns (`outputs`, its names as DuckDB gives them), those that DuckDB
    names after an expression the SQL gives no name, where its items say which they are (none is
    a star)."""
    try:
        query = sqlglot.parse_one(sql, dialect="duckdb")
    except (sqlglot.errors.SqlglotError, RecursionError):
        return set()
    while isinstance(query, exp.Union | exp.Subquery | exp.Paren):
        query = query.this
    if not isinstance(query, exp.Select) or len(query.expressions) != len(outputs):
        return set()
    if any(item.is_star for item in query.expressions):
        return set()
    return {
        name
        for item, name in zip(query.expressions, outputs, strict=True)
        if not isinstance(item, exp.Alias | exp.Column | exp.Dot)
    }


class Warehouse:
    """An in-memory copy of a built DuckDB database whose relations can be changed one column at
    a time under their own names."""

    def __init__(self, database_file, database_name):
        self.con = duckdb.connect()
        # One thread: the same input gives its rows in the same order every time.
        self.con.execute("set threads = 1")
        self.con.execute("set memory_limit = '1GB'")
        path = str(database_file).replace("'", "''")
        self.con.execute(f"attach '{path}' as {quoted(database_name)} (read_only)")
        listed = self.con.execute(
            "select schema_name, table_name from duckdb_tables() where database_name = $1 "
            "union all select schema_name, view_name from duckdb_views() "
            "where database_name = $1 and not internal order by all",
            [database_name],
        ).fetchall()
        self.con.execute(f"create schema memory.{COPIES}")
        # relation name as dbt writes it -> the table that holds its rows as built
        self.copies = {}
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
        self.runs, self.running, self.closed = 0, None, threading.Event()
        self.watchdog = threading.Thread(target=self._watch, daemon=True)
        self.watchdog.start()

    def columns(self, relation):
        """The relation's column names, in order."""
        return [row[0] for row in self.con.execute(f"describe {self.copies[relation]}").fetchall()]

    def rows(self, relation):
        return self.con.execute(f"select * from {self.copies[relation]}").fetchall()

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

    def change(self, relation, column, how):
        """The relation's name stands for its rows with `column` changed `how`; False when that
        would change nothing (fewer than two rows to turn)."""
        copy, c = self.copies[relation], quoted(column)
        if how == "turned":
            count = self.con.execute(f"select count(*) from {copy}").fetchone()[0]
            if count < 2:
                return False
            value = f"(select list({c} order by rowid) from {copy})[(rowid + 1) % {count} + 1]"
        elif how == "one value":
            value = f"(select {c} from {copy} where {c} is not null order by rowid limit 1)"
        else:
            value = f"case when false then {c} end"
        self.con.execute(
            f"create or replace view {relation} as "
            f"select * replace ({value} as {c}) from {copy} order by rowid"
        )
        return True

    def restore(self, relation):
        self.con.execute(
            f"create or replace view {relation} as select * from {self.copies[relation]}"
        )


@dataclass
class Effects:
    """What the changes of one column of a relation did to one model's rows."""

    values: set = field(default_factory=set)  # columns whose values changed (as a multiset)
    distinct: set = field(default_factory=set)  # columns whose set of distinct values changed
    rows: bool = False  # the number of rows changed
    contents: bool = False  # the rows changed (as a multiset)


def effects_of(base, runs, columns):
    """What the runs of one model (its rows under each change, frozen) show against its rows as
    they stand (frozen); `columns` names the columns by position."""
    effects = Effects()

    def counts(rows):
        return [Counter(row[i] for row in rows) for i in range(len(columns))]

    before, base_rows = counts(base), Counter(base)
    for rows in runs:
        if rows and len(rows[0]) != len(columns):
            return Effects(set(columns), set(columns), True, True)
        after = counts(rows)
        for i, name in enumerate(columns):
            if after[i] != before[i]:
                effects.values.add(name)
            if after[i].keys() != before[i].keys():
                effects.distinct.add(name)
        effects.rows |= len(rows) != len(base)
        effects.contents |= Counter(rows) != base_rows
    return effects


@dataclass
class Model:
    """A model (or snapshot, or ephemeral model) as the check runs it."""

    uid: str
    materialized: str
    sql: str
    # The columns DuckDB built, in order (an ephemeral model's: those of its query).
    columns: list
    # The name of each column of its query: the built table's name where the table has the query's
    # columns (DuckDB renames a repeated name), the query's own where a snapshot adds columns.
    outputs: list
    # The relations its SQL reads, by the names dbt gives them.
    reads: list
    # Whether its SQL has neither CTEs nor derived tables, along whose chains kinds merge.
    unchained: bool
    # The columns DuckDB names after an unnamed expression of its SQL.
    expression_named: set = field(default_factory=set)


class WarehouseCheck:
    """The check of every model of a built project against a lineage answer (the four values of
    get_lineage)."""

    def __init__(self, root, database_file, answer):
        self.manifest = json.loads((Path(root) / "target" / "manifest.json").read_text())
        nodes = {**self.manifest["nodes"], **self.manifest["sources"]}
        # unique id -> relation name, and back
        self.relation_of = {
            uid: n["relation_name"] for uid, n in nodes.items() if n.get("relation_name")
        }
        self.uid_of = {relation: uid for uid, relation in self.relation_of.items()}
        database = next(iter(self.relation_of.values())).split(".")[0].strip('"')
        self.warehouse = Warehouse(Path(root) / database_file, database)
        graph, _, errors, _ = answer
        self.recorded = {e.node_id for e in errors}
        # The answer's nodes and links by model: uid -> set of columns as the answer spells them;
        # uid -> {(parent uid, parent column, column): set of kinds}, columns in lower case.
        self.nodes, self.links = {}, {}
        by_length = sorted(nodes, key=len, reverse=True)
        split = {}
        for node in graph["nodes"]:
            uid = next((u for u in by_length if node["id"].startswith(u + ".")), None)
            if uid is not None:
                column = node["id"][len(uid) + 1 :]
                split[node["id"]] = (uid, column.lower())
                self.nodes.setdefault(uid, set()).add(column)
        for link in graph["links"]:
            parent, child = split.get(link["source"]), split.get(link["target"])
            if parent and child:
                key = (*parent, child[1])
                self.links.setdefault(child[0], {})[key] = set(link["ntype"])
        self.models = {
            uid: self._model(uid, node)
            for uid, node in self.manifest["nodes"].items()
            if node["resource_type"] in ("model", "snapshot")
        }

    def _model(self, uid, node):
        materialized = node["config"]["materialized"]
        # dbt puts the ephemeral models a node reads in front of its SQL as CTEs.
        sql = node["compiled_code"].strip().rstrip(";")
        # An incremental model may read itself.
        reads = [r for r in self.warehouse.copies if r.lower() in sql.lower()]
        outputs = self.warehouse.run(f"select * from ({sql}\n) limit 0")[1]
        if materialized == "ephemeral":
            columns = outputs
        else:
            columns = self.warehouse.columns(node["relation_name"])
            if len(columns) == len(outputs):
                outputs = columns
        named = expression_names(sql, outputs)
        return Model(uid, materialized, sql, columns, outputs, reads, unchained(sql), named)

    def judge(self, unjudged=()):
        """Runs every model as it stands and under every change of each column it reads, and
        keeps what changed. `unjudged`: the models whose rows no run repeats (clocks, random
        functions); only their nodes are judged."""
        self.unjudged = set(unjudged)
        self.base, self.effects, self.failed_runs, readers = {}, {}, {}, {}
        for uid, model in self.models.items():
            if uid not in self.unjudged:
                self.base[uid] = frozen_rows(self.warehouse.run(model.sql)[0])
                self.effects[uid], self.failed_runs[uid] = {}, []
                for relation in model.reads:
                    readers.setdefault(relation, []).append(uid)
        for relation, uids in sorted(readers.items()):
            for column in self.warehouse.columns(relation):
                runs = {uid: [] for uid in uids}
                for how in CHANGES:
                    if not self.warehouse.change(relation, column, how):
                        continue
                    for uid in uids:
                        try:
                            rows = self.warehouse.run(self.models[uid].sql)[0]
                            runs[uid].append(frozen_rows(rows))
                        except duckdb.Error as error:
                            self.failed_runs[uid].append((relation, column, how, str(error)))
                self.warehouse.restore(relation)
                for uid in uids:
                    effects = effects_of(self.base[uid], runs[uid], self.models[uid].outputs)
                    self.effects[uid][(relation, column)] = effects
        return self

    def failures(self, uid):
        """What the answer says of a model that the warehouse contradicts, one text each."""
        model = self.models[uid]
        answered = self.nodes.get(uid, set())
        missing, found = [], set()
        for c in model.columns:
            # Where the SQL does not say how a column is named, either spelling is its own.
            spellings = [c] if c in model.expression_named else [c.lower(), c]
            spelled = next((s for s in spellings if s in answered), None)
            if spelled is None:
                missing.append(spellings[0])
            found.add(spelled)
        out = []
        if missing or answered - found:
            out.append(f"nodes: missing {sorted(missing)}, not built {sorted(answered - found)}")
        if uid in self.unjudged:
            return out
        # A snapshot holds its history; an incremental model's SQL selects what it adds.
        if model.materialized not in ("ephemeral", "incremental", "snapshot"):
            positions = [model.columns.index(c) for c in model.outputs]
            stored = self.warehouse.rows(self.relation_of[uid])
            stored = frozen_rows(tuple(row[i] for i in positions) for row in stored)
            if Counter(stored) != Counter(self.base[uid]):
                return [*out, "cannot judge: a run of its SQL gives other rows than DuckDB built"]
        if not self.base[uid]:
            return [*out, "cannot judge: its SQL gives no rows"]
        links = self.links.get(uid, {})
        out += self._phantom_parents(model, links)
        if uid not in self.recorded:
            out += self._missed_parents(model, links)
        out += self._false_pass_throughs(model, links)
        return out

    def _read(self, model, parent, parent_column):
        """The relation and the column (as the relation spells it) that a link's parent names,
        when the model reads them."""
        relation = self.relation_of.get(parent)
        if relation not in model.reads:
            return None, None
        names = {c.lower(): c for c in self.warehouse.columns(relation)}
        return relation, names.get(parent_column)

    def _phantom_parents(self, model, links):
        out = []
        outputs = {c.lower(): c for c in model.outputs}
        for (parent, parent_column, column), kinds in sorted(links.items()):
            shown = f"{parent}.{parent_column} -> {column} {sorted(kinds)}"
            relation, read = self._read(model, parent, parent_column)
            if relation is None:
                out.append(f"link from a relation the model does not read: {shown}")
            elif read is None:
                out.append(f"link from a column its relation does not have: {shown}")
            elif column in outputs:  # not a column that a snapshot adds
                effects = self.effects[model.uid][(relation, read)]
                if not (
                    outputs[column] in effects.values
                    or effects.rows
                    or (kinds != {"as_is"} and effects.contents)
                ):
                    out.append(f"phantom parent: {shown}")
        return out

    def _missed_parents(self, model, links):
        out = []
        for (relation, read), effects in sorted(self.effects[model.uid].items()):
            parent = self.uid_of.get(relation, relation)
            for x in sorted(effects.distinct, key=model.outputs.index):
                # A model that reads itself cannot link a column to itself.
                own = parent == model.uid and read.lower() == x.lower()
                if not own and (parent, read.lower(), x.lower()) not in links:
                    out.append(f"missed parent: {parent}.{read.lower()} -> {x.lower()}")
        return out

    def _values_of(self, model, parent, parent_column):
        """The non-null values, as text, of a parent column that the model reads."""
        relation, read = self._read(model, parent, parent_column)
        if read is None:
            return set()
        at = self.warehouse.columns(relation).index(read)
        return {
            as_text(frozen(row[at])) for row in self.warehouse.rows(relation) if row[at] is not None
        }

    def _false_pass_throughs(self, model, links):
        out = []
        for position, x in enumerate(model.outputs):
            into = {k: v for k, v in links.items() if k[2] == x.lower()}
            if any("transform" in kinds for kinds in into.values()):
                continue
            parents = sorted((p, c) for (p, c, _), kinds in into.items() if "as_is" in kinds)
            if not parents:
                continue
            given = {f"{p}.{c}": self._values_of(model, p, c) for p, c in parents}
            held = {as_text(r[position]) for r in self.base[model.uid] if r[position] is not None}
            # Along a chain of CTEs the kinds are the union of each step's: a link that holds
            # another kind beside as_is there may be a column computed upstream.
            judged = model.unchained or all(
                kinds == {"as_is"} for kinds in into.values() if "as_is" in kinds
            )
            strays = sorted(held - set().union(*given.values())) if judged else []
            if strays:
                shown = ", ".join(given)
                out.append(f"not passed through: {x.lower()} holds {strays[:3]}, none of {shown}")
            for shown, values in given.items() if model.unchained else ():
                if held and not held & values:
                    out.append(f"not passed through: {x.lower()} holds no value of {shown}")
        return out
