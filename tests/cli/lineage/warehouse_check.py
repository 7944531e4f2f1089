"""Column lineage judged by the warehouse itself. Every model of a built dbt project runs again in
its warehouse (DuckDB, PostgreSQL: tests/cli/lineage/warehouses.py), once as it stands, once for
each change of one column of a relation it reads and once for each change of that relation's
rows, and what changes in the model's rows is held against the links of the lineage answer and
their kinds. The changes of a column: its values turned by one row (the same values on other
rows), all set to one of its values (they collide), all set to NULL, all marked (each value made a
new one that is told at sight, equal values staying equal and in the same order: a number less by
millions and, if it has a fraction, a little more; a text followed by a blank and letters of both
cases; a date centuries later; the texts and numbers of a JSON document), for numbers and dates all
marked in reverse order; and on one row at a time (the first, and one holding the greatest and the
least value), the value set to NULL or marked. The changes of a relation's rows: its first row
dropped, repeated or left alone, and every row dropped. A mark shows where the model holds it as
it was made, or written into a text (a cast to text, a key built of it: a number less by millions,
a date centuries later).

What the check holds against the answer:

- nodes: a model's columns in the answer are those of the table the warehouse built, those that
  DuckDB names after an expression that the SQL leaves unnamed spelled as DuckDB spells them (a
  column that a star passes on may be in lower case, as every other column);
- parents: a link leads from a column of a node that the model's `ref` and `source` calls name
  (through the ephemeral models it reads), one the model reads, which has that column;
- no phantom parent: a link that only gives values (`as_is`, `transform`) must change the values
  of the very column it leads to, or which of them stand beside the values of the columns its
  parent does not reach (row by row), or beside the parent's own values passed through; a link
  that holds a row kind (`filter`, `join_key`, `group_by`, `having`, `qualify`) must change the
  column or the rows (which rows there are, or how they pair); in a model of one row, which pairs
  with nothing, the number of rows or the column, where some change of a column or of the rows
  reaches the column; and a link of `filter` or `qualify` (what may pick which rows stay) onto a
  column that takes values, all from relations other than its parent's, must change the column,
  the number of rows, or how the column pairs with the columns the parent gives no values: which
  of its own relation's rows stand beside the column is none of the column's rows (the latest rate
  beside every order);
- no missed parent: a column whose change changes a model column that way is its parent, unless
  the model has a problem record;
- the kinds the rows tell: a column that holds its parent's marks gets values from it (a value
  kind); a parent that chooses rows has a row kind on its link to every column: one whose change
  changes the number of rows, or the rows as the columns hold them that it gives no values (those
  it links by `join_key` or `group_by` alone, or not at all), which rows there are or how they pair
  (a LEFT JOIN's key pairs the side it keeps whole with the other side's columns; a column that
  holds one value on every row, as a count of a CTE's rows in a scalar subquery does, pairs alike
  with every row, and its change shows nothing of that); a parent linked by `filter`, `having` or
  `qualify` alone to a column gives it values where the model's rows are its relation's one by one
  (other columns pass through columns of that relation that tell its rows apart), the column takes
  values from that relation alone, and a change that keeps every row of the relation there as
  often as it was changes the column's value on one of them; and a parent linked by `filter` or
  `having` alone to a column whose values it changes gives it values where every clause of the
  model's SQL that chooses rows chooses how many the whole query has (no CTE, derived table or
  lateral join, no aggregate's FILTER, PIVOT or subquery outside WHERE and HAVING, no QUALIFY,
  LIMIT, OFFSET, FETCH or DISTINCT ON: `choosing_how_many`) and no change of it changes the number
  of rows (in a model of one row: a column it gives no values that some change reaches): set to
  NULL, to one value or marked, a column that a WHERE or HAVING reads passes every row or none;
- a pass-through is true (a link that holds `as_is` and not `transform`, in a query without CTEs or
  derived tables or holding `as_is` alone): its column holds some of its parent's values, and
  under every change only values of its `as_is` parents, the marks of the marked one; where the
  parent's values became others and the rows stayed, the column took some of the new ones (or,
  where the link chooses the rows too, as a cut ORDER BY does, only values of its other parents,
  whose rows took their places); where one value changed, the column lost and gained that value
  alone, and on the rows whose other pass-throughs name the changed row of the parent, as it does
  where the values were turned;
- a computation is one: a `transform` link whose column holds, row by row, the values of its only
  value parent (links that hold `as_is` beside row kinds, a key passed through a CTE, aside), of
  the same type, is a pass-through (shown on rows that other pass-throughs of the parent name, or
  by every change of every row: a turn of values that no two rows share takes each row's value to
  the next row's, a value for a value; a turn of values that rows share tells nothing); so is one
  whose column takes values from one parent of each of several relations, as a union's column
  does, each parent's marks showing on rows apart from the others', the column holding the rest as
  it was; and a `transform` link onto a column that another parent passes through alone (`as_is`
  alone: the item names that column and nothing else), in SQL without set operations, is no value
  link where the column holds only that parent's values under every change of this one.

What it cannot tell, and passes:

- `filter`, `join_key`, `group_by`, `having` and `qualify` among themselves: the rows tell that a
  column chooses them, not by which clause;
- a row kind onto a column whose values and rows its parent leaves as they are, where nothing
  pairs the column with others that the parent chooses the rows of (a grouping column that
  depends on another, a join that only drops rows, a UNION without ALL that meets no equal rows)
  or where the parent gives those others values too; in a model of one row, a row kind onto a
  column that no change reaches (a literal beside a count);
- a column that chooses the rows of one column only (an aggregate's FILTER, a subquery in an
  expression, which are `filter`, a window's PARTITION BY or ORDER BY, which is `transform`) from
  one that gives it values, where the SQL has a clause that chooses the rows of some columns only
  or which rows stay (not `choosing_how_many`), unless its marks show in the column or the model's
  rows are the parent's one by one; a lookup through a join's key from a value that the key gives;
  and which row a tie-break or a QUALIFY picks from a value computed of the rows (arg_max);
- a computation that picks one of its parent's values (min, max, a CASE, COALESCE with no NULLs to
  fill, lag and lead where no other column names the row) from a pass-through, where the changes
  leave them alike; a pass-through that also chooses the rows (a join key, a filtered column), whose
  every change changes the rows, and one of a self-join or of a union of one relation with itself;
- along a chain of CTEs a link's kinds are the union of each step's: a link that mixes value and
  row kinds there is judged by its row kinds, and says nothing of which rows its column pairs with;
- which of two nodes on one relation (a seed and a source on one table) a model that reads both
  reads where: its missed parents are looked for among the links of one of them;
- what the data cannot show: a tie-break that no tie reaches, a parent whose change leaves the
  rows as they were (the corpus's data hold ties and NULLs for that); an infinity (a division by a
  count that a change made zero) is no mark.

The changed relation stands in for the built one under the name the model's compiled SQL gives it,
so the SQL runs as dbt compiled it: every relation of the built database is copied once, and the
name of each is a view over its copy, replaced for one change at a time.

The check's own strength is measured on its answers made wrong one link at a time
(`WarehouseCheck.mutations`, `catch_rates`): a link dropped, copied onto a sibling column its parent
gives nothing, its kinds swapped between giving values and choosing rows, `as_is` and `transform`
swapped. Every wrong answer made counts: no rule sets any aside."""

import dataclasses
import json
import math
import re
from collections import Counter
from dataclasses import dataclass, field
from datetime import date, datetime, time
from decimal import Decimal
from pathlib import Path

import sqlglot
from sqlglot import exp

from tests.cli.lineage.warehouses import (
    CHANGES,
    MARK,
    MARK_NUMBER,
    MARK_YEARS,
    ONE_ROW_CHANGES,
    ROW_CHANGES,
)

# The kinds of a link: those that give a column its values, and those that choose its rows.
VALUE = frozenset({"as_is", "transform"})
ROWS = frozenset({"filter", "join_key", "group_by", "having", "qualify"})
# The row kinds that choose the rows of a whole query (how they pair, into which group), never of
# one column alone, as a filter may (an aggregate's FILTER, a subquery in an expression).
PAIRING = frozenset({"join_key", "group_by"})
# The row kinds of a clause that chooses the rows of its query by a condition.
FILTERS = frozenset({"filter", "having"})
# The row kinds of the clauses that may choose which rows stay, not how many: an ORDER BY that a
# LIMIT cuts or that picks DISTINCT ON's row (`filter`), a window's ORDER BY in a QUALIFY.
WHICH = frozenset({"filter", "qualify"})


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


# A marked number or date as text shows: a number less by millions (a cast of a marked number to
# text, a key built of it), a date centuries later.
MARKED_NUMBER_TEXT = re.compile(r"(?<![\d.])-(\d{7,})(?:\.\d+)?")
MARKED_DATE_TEXT = re.compile(r"(?<!\d)(\d{4})-\d\d-\d\d")


def marked(value):
    """Whether a value (frozen) is, or holds, a marked value: a text holds one where it holds the
    mark of a text, or a marked number or date written out."""
    if isinstance(value, str):
        if MARK.strip().lower() in value.lower():
            return True
        numbers = (int(n) for n in MARKED_NUMBER_TEXT.findall(value))
        years = (int(y) for y in MARKED_DATE_TEXT.findall(value))
        return any(n >= MARK_NUMBER * 0.9 for n in numbers) or any(
            y >= 2000 + MARK_YEARS for y in years
        )
    if isinstance(value, bool):
        return False
    if isinstance(value, float) and not math.isfinite(value):
        # What a division by a count that a change made zero gives, not a mark.
        return False
    if isinstance(value, int | float | Decimal):
        return abs(value) >= MARK_NUMBER * 0.9
    if isinstance(value, datetime | date):
        return value.year >= 2000 + MARK_YEARS
    if isinstance(value, tuple):
        return any(marked(v) for v in value)
    return False


def parsed(sql, dialect):
    """A query's tree, or None when the SQL library cannot read it."""
    try:
        return sqlglot.parse_one(sql, dialect=dialect)
    except (sqlglot.errors.SqlglotError, RecursionError):
        return None


def unchained(tree):
    """Whether a query (its tree) has neither CTEs nor derived tables (a subquery in FROM or JOIN);
    False when the SQL library cannot read it."""
    if tree is None:
        return False
    return tree.find(exp.CTE) is None and not any(
        isinstance(q.parent, exp.From | exp.Join) for q in tree.find_all(exp.Subquery)
    )


def choosing_how_many(tree):
    """Whether every clause of a query (its tree) that chooses rows chooses how many rows the whole
    query has: it has no CTE, derived table or lateral join (whose rows some of its columns only
    take), no aggregate's FILTER, PIVOT or subquery outside WHERE and HAVING (which choose the rows
    of one column), and no QUALIFY, LIMIT, OFFSET, FETCH or DISTINCT ON (which choose which rows
    stay, not how many). False when the SQL library cannot read it."""
    if not unchained(tree):
        return False
    if tree.find(exp.Filter, exp.Pivot, exp.Lateral, exp.Qualify, exp.Limit, exp.Offset, exp.Fetch):
        return False
    if any(d.args.get("on") for d in tree.find_all(exp.Distinct)):
        return False
    for query in tree.find_all(exp.Select):
        branch = query
        while isinstance(branch.parent, exp.Union):
            branch = branch.parent
        if branch is not tree and not query.find_ancestor(exp.Where, exp.Having):
            return False
    return True


def expression_names(tree, outputs):
    """Of a query's output columns (`outputs`, its names as DuckDB gives them), those that DuckDB
    names after an expression the SQL gives no name, where its items say which they are (none is
    a star)."""
    query = tree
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


@dataclass
class Run:
    """A model's rows under one change of a column it reads."""

    how: str
    row: int | None  # the row id of the one row changed, or None: every row
    rows: list  # frozen
    values: set | None = None  # every row changed: the column's values under the change, as text
    old: str | None = None  # one row changed: its value before and after, as text (None: NULL)
    new: str | None = None
    # What the change made of each value the column held, as text, where that is one value for
    # each (no turn, no change of one row of a value that other rows hold too).
    mapping: dict | None = None


@dataclass
class Effects:
    """What the changes of one column of a relation did to one model's rows."""

    changed: set = field(default_factory=set)  # columns whose values changed (as a multiset)
    rows: bool = False  # the number of rows changed
    contents: bool = False  # the rows changed (as a multiset)
    marked: set = field(default_factory=set)  # columns that hold marked values once it is marked
    runs: list = field(default_factory=list)


def effects_of(base, runs, columns):
    """What the runs of one model (Run) show against its rows as they stand (frozen); `columns`
    names the columns by position."""
    effects = Effects(runs=runs)

    def counts(rows):
        return [Counter(row[i] for row in rows) for i in range(len(columns))]

    before, base_rows = counts(base), Counter(base)
    already_marked = {name for i, name in enumerate(columns) if any(marked(r[i]) for r in base)}
    for run in runs:
        if run.rows and len(run.rows[0]) != len(columns):
            return Effects(set(columns), True, True, set(), [])
        after = counts(run.rows)
        for i, name in enumerate(columns):
            if after[i] != before[i]:
                effects.changed.add(name)
            if run.how == "marked" and run.row is None and name not in already_marked:
                if any(map(marked, after[i])):
                    effects.marked.add(name)
        effects.rows |= len(run.rows) != len(base)
        effects.contents |= Counter(run.rows) != base_rows
    return effects


def projected(rows, positions):
    return Counter(tuple(row[i] for i in positions) for row in rows)


def texts(rows, position):
    """The values of one column of some rows, as text, None for NULL."""
    return Counter(None if r[position] is None else as_text(r[position]) for r in rows)


def shown(row, at, passing, mapping):
    """A row's values at the positions `at` and `passing`, as text (None for NULL); those at
    `passing` mapped by `mapping` (where it has them) unless it is None."""
    out = [None if row[i] is None else as_text(row[i]) for i in at]
    for i in passing:
        value = None if row[i] is None else as_text(row[i])
        out.append(mapping.get(value, value) if mapping is not None else value)
    return tuple(out)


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
    # The DuckDB type of each column of its query.
    types: list
    # The relations its SQL reads, by the names dbt gives them.
    reads: list
    # Whether its SQL has neither CTEs nor derived tables, along whose chains kinds merge.
    unchained: bool
    # Whether every clause of its SQL that chooses rows chooses how many the whole query has
    # (choosing_how_many).
    how_many: bool = False
    # Whether its SQL holds a set operation (UNION, EXCEPT, INTERSECT), whose branches each give a
    # column values of their own; True when the SQL library cannot read it.
    set_operations: bool = True
    # The columns DuckDB names after an unnamed expression of its SQL.
    expression_named: set = field(default_factory=set)
    # The nodes its `ref` and `source` calls name, those of the ephemeral models it reads in their
    # place (dbt writes those into its SQL), and itself (an incremental model may read itself).
    parents: set = field(default_factory=set)


class WarehouseCheck:
    """The check of every model of a built project against a lineage answer (the four values of
    get_lineage)."""

    def __init__(self, root, warehouse, answer):
        self.manifest = json.loads((Path(root) / "target" / "manifest.json").read_text())
        nodes = {**self.manifest["nodes"], **self.manifest["sources"]}
        # unique id -> relation name, and back (where two nodes name one relation, as a seed and
        # a source may, a model's own parents say which it reads: _parent_of)
        self.relation_of = {
            uid: n["relation_name"] for uid, n in nodes.items() if n.get("relation_name")
        }
        self.uid_of = {relation: uid for uid, relation in sorted(self.relation_of.items())}
        self.warehouse = warehouse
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

    def _parents(self, uid):
        """The nodes a node reads: those it depends on, an ephemeral model's own in its place."""
        out = set()
        for parent in self.manifest["nodes"].get(uid, {}).get("depends_on", {}).get("nodes", []):
            node = self.manifest["nodes"].get(parent, {})
            if node.get("config", {}).get("materialized") == "ephemeral":
                out |= self._parents(parent)
            else:
                out.add(parent)
        return out

    def _model(self, uid, node):
        materialized = node["config"]["materialized"]
        # dbt puts the ephemeral models a node reads in front of its SQL as CTEs.
        sql = node["compiled_code"].strip().rstrip(";")
        # An incremental model may read itself.
        reads = [r for r in self.warehouse.copies if r.lower() in sql.lower()]
        described = self.warehouse.describe(sql)
        outputs, types = [name for name, _ in described], [kind for _, kind in described]
        if materialized == "ephemeral":
            columns = outputs
        else:
            columns = self.warehouse.columns(node["relation_name"])
            if len(columns) == len(outputs):
                outputs = columns
        tree = parsed(sql, self.warehouse.dialect)
        named = expression_names(tree, outputs) if tree is not None else set()
        return Model(
            uid,
            materialized,
            sql,
            columns,
            outputs,
            types,
            reads,
            unchained(tree),
            choosing_how_many(tree),
            tree is None or tree.find(exp.Union) is not None,
            named,
            self._parents(uid) | {uid},
        )

    def judge(self, unjudged=()):
        """Runs every model as it stands, under every change of each column it reads and under
        every change of the rows of each relation it reads, and keeps what changed. `unjudged`: the
        models whose rows no run repeats (clocks, random functions); only their nodes are judged."""
        self.unjudged = set(unjudged)
        self.base, self.effects, self.row_effects, self.failed_runs = {}, {}, {}, {}
        readers = {}
        # (relation, column, change or None) -> the column's values, as text
        self.values, self.why_unjudgeable, self.verdicts = {}, {}, {}
        for uid, model in self.models.items():
            if uid not in self.unjudged:
                self.base[uid] = frozen_rows(self.warehouse.run(model.sql)[0])
                self.effects[uid], self.row_effects[uid], self.failed_runs[uid] = {}, {}, []
                for relation in model.reads:
                    readers.setdefault(relation, []).append(uid)
        for relation, uids in sorted(readers.items()):
            for column in self.warehouse.columns(relation):
                self._judge_column(relation, column, uids)
            runs = {uid: [] for uid in uids}
            for how in ROW_CHANGES:
                if self.warehouse.change_rows(relation, how):
                    self._run_readers(uids, runs, (relation, None, how), Run(how, None, []))
            self.warehouse.restore(relation)
            for uid in uids:
                effects = effects_of(self.base[uid], runs[uid], self.models[uid].outputs)
                self.row_effects[uid][relation] = effects
        return self

    def _texts(self, values):
        return {as_text(frozen(v)) for v in values}

    def _text(self, value):
        return None if value is None else as_text(frozen(value))

    def _judge_column(self, relation, column, uids):
        """Runs the models that read a relation under every change of one of its columns."""
        warehouse = self.warehouse
        self.values[(relation, column, None)] = self._texts(warehouse.values(relation, column))
        runs = {uid: [] for uid in uids}
        picked = warehouse.picked_rows(relation, column)
        whole = warehouse.rows(relation)
        at = warehouse.columns(relation).index(column)
        changes = [(how, None) for how in CHANGES]
        changes += [(how, row) for row in picked for how in ONE_ROW_CHANGES]
        for how, row in changes:
            if not warehouse.change(relation, column, how, row):
                continue
            if row is None:
                values = self._texts(warehouse.values(relation, column))
                self.values[(relation, column, how)] = values
                mapping = {}
                for old, new in warehouse.value_pairs(relation, column):
                    old, new = self._text(old), self._text(new)
                    if mapping.setdefault(old, new) != new:
                        mapping = None
                        break
                made = Run(how, None, [], values=values, mapping=mapping)
            else:
                new = self._text(warehouse.cell(relation, column, row))
                warehouse.restore(relation)
                old = self._text(warehouse.cell(relation, column, row))
                warehouse.change(relation, column, how, row)
                same = sum(1 for r in whole if r[at] is not None and self._text(r[at]) == old)
                made = Run(
                    how, row, [], old=old, new=new, mapping={old: new} if same == 1 else None
                )
            self._run_readers(uids, runs, (relation, column, how), made)
        warehouse.restore(relation)
        for uid in uids:
            effects = effects_of(self.base[uid], runs[uid], self.models[uid].outputs)
            self.effects[uid][(relation, column)] = effects

    def _run_readers(self, uids, runs, change, made):
        """Runs each model of `uids` as the relations stand now, each keeping its rows in a copy
        of the Run `made`; a run that fails is kept with the change (relation, column, how)."""
        for uid in uids:
            try:
                rows = frozen_rows(self.warehouse.run(self.models[uid].sql)[0])
            except self.warehouse.Error as error:
                self.failed_runs[uid].append((*change, str(error)))
                continue
            runs[uid].append(dataclasses.replace(made, rows=rows))

    def failures(self, uid, links=None):
        """What the answer says of a model that the warehouse contradicts, one text each; `links`
        in place of the answer's links into the model."""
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
        unjudgeable = self._unjudgeable(model)
        if unjudgeable:
            return [*out, f"cannot judge: {unjudgeable}"]
        links = self.links.get(uid, {}) if links is None else links
        out += self._wrong_links(model, links)
        if uid not in self.recorded:
            out += self._missed_parents(model, links)
        out += self._false_kinds(model, links)
        return out

    def _unjudgeable(self, model):
        """Why the rows of a model cannot be judged, or None."""
        if model.uid not in self.why_unjudgeable:
            self.why_unjudgeable[model.uid] = self._why_unjudgeable(model)
        return self.why_unjudgeable[model.uid]

    def _why_unjudgeable(self, model):
        # A snapshot holds its history; an incremental model's SQL selects what it adds.
        if model.materialized not in ("ephemeral", "incremental", "snapshot"):
            positions = [model.columns.index(c) for c in model.outputs]
            stored = self.warehouse.rows(self.relation_of[model.uid])
            stored = frozen_rows(tuple(row[i] for i in positions) for row in stored)
            if Counter(stored) != Counter(self.base[model.uid]):
                return "a run of its SQL gives other rows than DuckDB built"
        if not self.base[model.uid]:
            return "its SQL gives no rows"
        return None

    def _parent_of(self, model, relation):
        """The node of a relation that a model reads: the one of its parents, where a seed and a
        source name one relation."""
        mine = sorted(p for p in model.parents if self.relation_of.get(p) == relation)
        return mine[0] if mine else self.uid_of.get(relation, relation)

    def _read(self, model, parent, parent_column):
        """The relation and the column (as the relation spells it) that a link's parent names,
        when the model reads them."""
        relation = self.relation_of.get(parent)
        if relation not in model.reads:
            return None, None
        names = {c.lower(): c for c in self.warehouse.columns(relation)}
        return relation, names.get(parent_column)

    def _reaches(self, uid, read, x, apart, along):
        """Whether some change of a column (`read`: relation and column) changes the values of
        column x of a model, or which of them stand beside the values of the columns `apart`, which
        it does not reach, or beside those of the columns `along`, which pass it through: where
        each value of it became another, they take the new value wherever they held the old one."""
        return self._moves(uid, read, frozenset({x}) | apart, along)

    def _moves(self, uid, read, columns, along):
        """Whether some change of a column changes the rows of a model as the columns `columns`
        and `along` hold them (see _reaches)."""
        key = ("moves", uid, read, columns, along)
        if key not in self.verdicts:
            model = self.models[uid]
            at = [model.outputs.index(c) for c in sorted(columns)]
            passing = [model.outputs.index(c) for c in sorted(along)]
            before = projected(self.base[uid], at)
            self.verdicts[key] = False
            for run in self.effects[uid][read].runs:
                if projected(run.rows, at) != before:
                    self.verdicts[key] = True
                    break
                if run.mapping is None or not passing:
                    continue

                if Counter(shown(r, at, passing, run.mapping) for r in self.base[uid]) != Counter(
                    shown(r, at, passing, None) for r in run.rows
                ):
                    self.verdicts[key] = True
                    break
        return self.verdicts[key]

    def _wrong_links(self, model, links):
        out = []
        outputs = {c.lower(): c for c in model.outputs}
        for (parent, parent_column, column), kinds in sorted(links.items()):
            shown = f"{parent}.{parent_column} -> {column} {sorted(kinds)}"
            relation, read = self._read(model, parent, parent_column)
            if relation is None:
                out.append(f"link from a relation the model does not read: {shown}")
                continue
            if read is None:
                out.append(f"link from a column its relation does not have: {shown}")
                continue
            if parent not in model.parents:
                out.append(f"link from a node the model does not depend on: {shown}")
                continue
            if column not in outputs:  # a column that a snapshot adds
                continue
            effects, x = self.effects[model.uid][(relation, read)], outputs[column]
            gives, chooses = kinds & VALUE, kinds & ROWS
            if gives and not chooses:
                # Its values, or how they stand beside the columns that the parent does not reach.
                apart = frozenset(
                    name
                    for lower, name in outputs.items()
                    if lower != column and (parent, parent_column, lower) not in links
                )
                along = frozenset(
                    name
                    for lower, name in outputs.items()
                    if lower != column and links.get((parent, parent_column, lower)) == {"as_is"}
                )
                reached = self._reaches(model.uid, (relation, read), x, apart, along)
            elif self._single_row(model.uid):
                # One row pairs with nothing: what chooses it changes the number of rows or the
                # column, unless no change reaches the column at all (a literal beside a count).
                reached = x in effects.changed or effects.rows or not self._reached(model.uid, x)
            elif chooses <= WHICH and self._values_from_elsewhere(
                model, links, (parent, parent_column), relation, column
            ):
                # What chooses rows of its own relation reaches a column whose values all come from
                # others by how many rows there are or how the column pairs with the columns it
                # gives no values, never by which of its rows stand beside it (the latest rate
                # beside every order).
                apart = self._pairing(model, links, (parent, parent_column), (relation, read))
                pairs = frozenset({x}) | (apart - {x})
                reached = (
                    x in effects.changed
                    or effects.rows
                    or self._moves(model.uid, (relation, read), pairs, frozenset())
                )
            else:
                reached = x in effects.changed or effects.contents
            if not reached:
                out.append(f"phantom parent: {shown}")
                continue
            if not gives and x in effects.marked:
                out.append(
                    f"value parent without a value kind: {shown}: the column holds its marks"
                )
            elif (
                not gives
                # A join's key chooses how rows pair, which for a lookup is a column's value.
                and "join_key" not in kinds
                and self._changes_kept_rows(model, links, parent, (relation, read), x)
            ):
                out.append(
                    f"value parent without a value kind: {shown}: it changes the column's values "
                    "on rows that stay"
                )
            elif (
                kinds <= FILTERS
                and model.how_many
                and x in effects.changed
                and self._chooses_no_rows(
                    model, links, (parent, parent_column), (relation, read), x
                )
            ):
                out.append(
                    f"value parent without a value kind: {shown}: it changes the column but "
                    "chooses no rows (where every clause that chooses rows chooses how many)"
                )
            if not chooses and effects.rows:
                out.append(
                    f"row chooser without a row kind: {shown}: it changes the number of rows"
                )
            elif not chooses and self._chooses(
                model, links, (parent, parent_column), (relation, read)
            ):
                out.append(
                    f"row chooser without a row kind: {shown}: it changes which rows the columns "
                    "it gives no values hold"
                )
        return out

    def _single_row(self, uid):
        """Whether a model holds one row, as it stands and under every change."""
        return len(self.base[uid]) == 1 and not any(e.rows for e in self.effects[uid].values())

    def _reached(self, uid, column):
        """Whether some change of a column that a model reads, or of the rows of a relation it
        reads, changes one of its columns."""
        changes = (*self.effects[uid].values(), *self.row_effects[uid].values())
        return any(column in e.changed for e in changes)

    def _values_from_elsewhere(self, model, links, parent, relation, column):
        """Whether a model's column takes values from other parents than `parent` (whose link is
        judged), and takes them only from relations other than its `relation`, which the model
        reads once (a self-join's sides are not told apart). Where the parent gave the column
        values, its change would change them."""
        if model.sql.lower().count(relation.lower()) != 1:
            return False
        given = {
            self._read(model, p, c)[0]
            for (p, c, y), kinds in links.items()
            if y == column and kinds & VALUE and (p, c) != parent
        }
        return bool(given) and relation not in given

    def _pairing(self, model, links, parent, read):
        """The columns of a model that a parent gives no values (those it links by `join_key` or
        `group_by` alone, or not at all) and that hold more than one value, as it stands or under
        some change of the parent: how they pair with the others shows which rows there are."""
        effects = self.effects[model.uid][read]
        runs = [self.base[model.uid], *(run.rows for run in effects.runs)]
        return frozenset(
            x
            for position, x in enumerate(model.outputs)
            if links.get((*parent, x.lower()), PAIRING) <= PAIRING
            and any(len({row[position] for row in rows}) > 1 for rows in runs)
        )

    def _chooses_no_rows(self, model, links, parent, read, x):
        """Whether a parent chooses no rows in a model where every clause that chooses rows chooses
        how many the whole query has (choosing_how_many): no change of it changes the number of
        rows, nor, in a model of one row, a column other than x that it gives no values and that
        some change reaches. A clause that chooses how many rows there are shows it: set to NULL,
        to one value or marked, a column passes all rows or none."""
        effects = self.effects[model.uid][read]
        if effects.rows:
            return False
        if not self._single_row(model.uid):
            return True
        others = [
            y
            for y in model.outputs
            if y != x
            and not links.get((*parent, y.lower()), set()) & VALUE
            and self._reached(model.uid, y)
        ]
        return bool(others) and not any(y in effects.changed for y in others)

    def _chooses(self, model, links, parent, read):
        """Whether a parent shows that it chooses rows: some change of it changes the number of
        rows, or the rows as the columns hold them that it gives no values (those it links by
        `join_key` or `group_by` alone, or not at all): which rows there are or how they pair. A
        filter may choose the rows of its column alone, and a link that mixes value and row kinds
        (along a chain of CTEs) may give values: their columns say nothing. Nor does a column that
        holds one value on every row, before and under every change of the parent (a count of a
        CTE's rows in a scalar subquery, any column of a model of one row): it pairs alike with
        every row, so that its change is one of its value alone."""
        if self.effects[model.uid][read].rows:
            return True
        apart = self._pairing(model, links, parent, read)
        return bool(apart) and self._moves(model.uid, read, apart, frozenset())

    def _rows_named(self, model, links, parent, read, x):
        """The columns of a model that name the rows of a parent's relation one by one (see
        _identities), where column x takes values from that relation alone; else none."""
        relation, column = read
        value_parents = {
            self._read(model, p, c)[0]
            for (p, c, y), kinds in links.items()
            if y == x.lower() and kinds & VALUE
        }
        if not value_parents <= {relation}:
            return ()
        return self._identities(model, links, parent, column.lower(), x.lower())

    def _changes_kept_rows(self, model, links, parent, read, x):
        """Whether a change of a parent's column changes the values of column x on a row of the
        model that stays: where other columns pass through columns of the parent that tell its rows
        apart (each row of the model is one row of the parent), x takes its values from the
        parent's relation alone, and a change of every row keeps each row of the parent there as
        often as it was, x holds another value on one of them."""
        identities = self._rows_named(model, links, parent, read, x)
        if not identities:
            return False
        position = model.outputs.index(x)
        at = [i for i, _ in identities]

        def by_row(rows):
            out = {}
            for row in rows:
                out.setdefault(tuple(row[i] for i in at), Counter())[row[position]] += 1
            return out

        before = by_row(self.base[model.uid])
        for run in self.effects[model.uid][read].runs:
            if run.row is not None:
                continue
            after = by_row(run.rows)
            if {k: sum(v.values()) for k, v in after.items()} != {
                k: sum(v.values()) for k, v in before.items()
            }:
                continue
            if after != before:
                return True
        return False

    def _missed_parents(self, model, links):
        """The columns that a column of a parent changes, by their values or by which of them stand
        beside the values of the columns it does not reach, with no link from it."""
        out = []
        for (relation, read), effects in sorted(self.effects[model.uid].items()):
            parent = self._parent_of(model, relation)
            linked = {x for p, c, x in links if (p, c) == (parent, read.lower())}
            apart = frozenset(c for c in model.outputs if c.lower() not in linked)
            along = frozenset(
                c
                for c in model.outputs
                if links.get((parent, read.lower(), c.lower())) == {"as_is"}
            )
            chooses = None
            for x in model.outputs:
                # A model that reads itself cannot link a column to itself.
                if x.lower() in linked or (parent == model.uid and read.lower() == x.lower()):
                    continue
                others = apart - {x}
                if x in effects.changed or (
                    self._reaches(model.uid, (relation, read), x, others, along)
                    and not self._moves(model.uid, (relation, read), others, along)
                ):
                    out.append(f"missed parent: {parent}.{read.lower()} -> {x.lower()}")
                    continue
                # A parent that chooses the rows of its query chooses those of every column.
                if chooses is None:
                    chooses = self._chooses(model, links, (parent, read.lower()), (relation, read))
                if chooses:
                    out.append(
                        f"missed parent: {parent}.{read.lower()} -> {x.lower()}: it chooses rows"
                    )
        return out

    def _false_kinds(self, model, links):
        """The value links whose kind the values contradict: a pass-through whose values are not
        its parent's, and a computation whose values are its only parent's, row by row."""
        out = []
        outputs = {c.lower(): c for c in model.outputs}
        for (parent, parent_column, column), kinds in sorted(links.items()):
            if column not in outputs or not kinds & VALUE:
                continue
            relation, read = self._read(model, parent, parent_column)
            if read is None:
                continue
            into = frozenset(
                (p, c, frozenset(k))
                for (p, c, x), k in links.items()
                if x == column and k & VALUE and self._read(model, p, c)[1] is not None
            )
            key = ("kinds", model.uid, parent, parent_column, column, frozenset(kinds), into)
            key += (self._identities(model, links, parent, parent_column, column),)
            if key not in self.verdicts:
                self.verdicts[key] = self._kind_verdict(model, *key[2:])
            if self.verdicts[key]:
                out.append(self.verdicts[key])
        return out

    def _identities(self, model, links, parent, parent_column, column):
        """The columns of a model that pass other columns of a parent through from the same row and
        tell the parent's rows apart: pairs of the position of the model's column and that of the
        parent's; none where the model reads the parent more than once (each read its own rows)."""
        relation = self.relation_of.get(parent)
        if relation is None or model.sql.lower().count(relation.lower()) != 1:
            return ()
        names = [c.lower() for c in self.warehouse.columns(relation)]
        value_links = {}
        for (p, c, x), kinds in links.items():
            if kinds & VALUE:
                value_links.setdefault(x, []).append((p, c, kinds))
        out = []
        for position, x in enumerate(model.outputs):
            only = value_links.get(x.lower(), [])
            if x.lower() == column or len(only) != 1:
                continue
            p, c, kinds = only[0]
            passed = kinds & VALUE == {"as_is"} and (model.unchained or kinds == {"as_is"})
            if p == parent and c != parent_column and passed and c in names:
                out.append((position, names.index(c)))
        # Only columns that tell the parent's rows apart name one of them.
        keys = [tuple(frozen(row[of]) for _, of in out) for row in self.warehouse.rows(relation)]
        return tuple(out) if len(set(keys)) == len(keys) else ()

    def _kind_verdict(self, model, parent, parent_column, column, kinds, into, identities):
        relation, read = self._read(model, parent, parent_column)
        x = next(c for c in model.outputs if c.lower() == column)
        position = model.outputs.index(x)
        shown = f"{parent}.{parent_column} -> {column} {sorted(kinds)}"
        runs = self.effects[model.uid][(relation, read)].runs
        given = {(p, c): self.values[(*self._read(model, p, c), None)] for p, c, _ in into}
        as_is_only = all("as_is" in k and "transform" not in k for _, _, k in into)

        def follows(rows, values):
            """Whether the column holds only values of its parents, the changed one's `values`."""
            held = {as_text(r[position]) for r in rows if r[position] is not None}
            allowed = set(values).union(
                *(v for pc, v in given.items() if pc != (parent, parent_column))
            )
            return held <= allowed

        full = [run for run in runs if run.row is None]
        one_row = [self._one_row(model, position, run, identities, relation) for run in runs]
        one_row += [
            self._turned(model, position, run, identities, (relation, read)) for run in full
        ]
        one_row = [verdict for verdict in one_row if verdict]
        held = {as_text(r[position]) for r in self.base[model.uid] if r[position] is not None}
        marks = {
            as_text(r[position])
            for run in full
            if run.how == "marked"
            for r in run.rows
            if marked(r[position])
        } - held
        marked_values = next((run.values for run in full if run.how == "marked"), set())
        base = self.base[model.uid]
        # A column that another parent passes through (a link of `as_is` alone: the select item
        # names that column and nothing else at every step) takes no value from this one, where
        # no branch of a set operation gives it others: it holds that parent's values alone.
        passers = [
            (p, c) for p, c, k in into if k == {"as_is"} and (p, c) != (parent, parent_column)
        ]
        if kinds == {"transform"} and passers and not model.set_operations:
            passed = set().union(*(given[pc] for pc in passers))
            holds = (
                texts(rows, position).keys() - {None} for rows in (base, *(r.rows for r in runs))
            )
            if all(values <= passed for values in holds):
                return (
                    f"computed of a pass-through: {shown}: it holds only values that "
                    f"{passers[0][0]}.{passers[0][1]} passes through"
                )
        # The column's only value parent, but for links that pass through and choose rows: along a
        # chain of CTEs a key that passed through one before a join holds `as_is` beside its row
        # kinds. (A USING column's other key, a computation, is a value parent of its own.)
        alone = all(
            k & ROWS and k & VALUE == {"as_is"}
            for p, c, k in into
            if (p, c) != (parent, parent_column)
        )
        if "as_is" in kinds and "transform" not in kinds:
            if not (model.unchained or kinds == {"as_is"}):
                return None
            if held and not held & given[(parent, parent_column)]:
                return f"not passed through: {shown}: it holds no value of its parent"
            if as_is_only and not (
                follows(base, given[(parent, parent_column)])
                and all(follows(run.rows, run.values) for run in full)
            ):
                return f"not passed through: {shown}: it holds values that none of its parents has"
            if not marks <= marked_values:
                return f"not passed through: {shown}: marked, it holds {sorted(marks)[:2]}"
            # Where every value of the parent became another and the rows stayed, a column that
            # passes it through and changed took some of the new values.
            for run in full:
                if run.mapping is None or len(run.rows) != len(base):
                    continue
                before, after = texts(base, position), texts(run.rows, position)
                gained = set(after - before) - {None}
                if before != after and gained and not gained & run.values:
                    # A pass-through whose rows it also chooses (an ORDER BY that a LIMIT cuts)
                    # can lose every one of its values to those of its other parents.
                    others = (v for pc, v in given.items() if pc != (parent, parent_column))
                    if kinds & ROWS and gained <= set().union(*others):
                        continue
                    return f"not passed through: {shown}: {run.how}, it takes none of its values"
            if kinds == {"as_is"} and "bad" in one_row:
                return f"not passed through: {shown}: one value changed, other values change"
            return None
        if (
            kinds & VALUE == {"transform"}
            and (alone or self._union_of(model, position, into, kinds))
            and model.types[position] == self.warehouse.types(relation)[read]
            and follows(self.base[model.uid], given[(parent, parent_column)])
            and all(follows(run.rows, run.values) for run in full)
            and "bad" not in one_row
            and (
                "verified" in one_row
                or ("group_by" in kinds and marks and marks <= marked_values)
                or self._maps_as_its_parent(model, position, full, alone)
            )
        ):
            return f"passed through, not computed: {shown}: it holds its parent's values row by row"
        return None

    def _maps_as_its_parent(self, model, position, full, alone=True):
        """Whether, under every change of every row of a parent, the model kept its rows and a
        column took the parent's new values as the parent did, value for value: where the values
        were turned between rows it held the same values, and where each value became another it
        held the other one as often, and marked, it took the marks. A column that has other value
        parents (a union's) holds the parent's values where it took its marks, and only there
        takes the parent's new values."""
        base = self.base[model.uid]
        before = texts(base, position)
        own = before if alone else self._own_values(before, full, position)
        if not own:
            return False
        moved = False
        for run in full:
            if len(run.rows) != len(base):
                return False
            after = texts(run.rows, position)
            if run.mapping is None:
                # A turn of values that several rows share tells nothing of a column that shows
                # some of its parent's rows only.
                if after != before and run.how != "turned":
                    return False
                continue
            mapped = before - own
            for value, count in own.items():
                mapped[run.mapping.get(value, value)] += count
            if after != mapped:
                return False
            # Only a change that makes each value another of its own tells values apart.
            moved |= run.how in ("marked", "reversed") and after != before
        return moved

    def _union_of(self, model, position, into, kinds):
        """Whether a column whose link holds `transform` alone has value parents as a union's
        column has them, one in each branch: each of another relation, whose marks show in the
        column, on rows apart from the other parents' (a column computed of two columns of one row,
        COALESCE or arg_max, is not one)."""
        if kinds != {"transform"}:
            return False
        reads = [self._read(model, p, c) for p, c, _ in into]
        if len({r for r, _ in reads}) != len(reads):
            return False
        before, given = texts(self.base[model.uid], position), Counter()
        for read in reads:
            full = [run for run in self.effects[model.uid][read].runs if run.row is None]
            own = self._own_values(before, full, position)
            if not own:
                return False
            given += own
        return given <= before

    @staticmethod
    def _own_values(before, full, position):
        """The values of a column (as text, counted) that its marked parent gave it: those that
        the parent's marks took the place of, or none where they are not values it held."""
        run = next((run for run in full if run.how == "marked" and run.mapping), None)
        if run is None:
            return Counter()
        back = {new: old for old, new in run.mapping.items() if new is not None}
        own = Counter()
        for value, count in texts(run.rows, position).items():
            if value in back and value not in before:
                own[back[value]] += count
        return own if own <= before else Counter()

    def _turned(self, model, position, run, identities, read):
        """What turning a parent's values by one row did to a column, where the other columns of
        each row of the model name one row of the parent (`identities`): "bad" where the column
        does not hold the value that the parent's turn gave that row, "verified" where it does on
        every row, None where the rows do not tell."""
        if run.how != "turned" or not identities or len(run.rows) != len(self.base[model.uid]):
            return None
        relation, column = read
        source = self.warehouse.rows(relation)
        at = self.warehouse.columns(relation).index(column)
        rows_of = {}
        for rowid, row in enumerate(source):
            key = tuple(
                None if row[of] is None else as_text(frozen(row[of])) for _, of in identities
            )
            rows_of.setdefault(key, []).append(rowid)
        verdict = None
        for row in run.rows:
            key = tuple(None if row[i] is None else as_text(row[i]) for i, _ in identities)
            found = rows_of.get(key, [])
            # A row that the other columns do not name alone may have been made of several.
            if len(found) != 1:
                return None
            value = source[(found[0] + 1) % len(source)][at]
            expected = None if value is None else as_text(frozen(value))
            if (None if row[position] is None else as_text(row[position])) != expected:
                return "bad"
            verdict = "verified"
        return verdict

    def _one_row(self, model, position, run, identities, relation):
        """What a change of one row of a parent did to a column: None where it changed the number
        of rows or left the column as it was; "bad" where the column lost or gained other values
        than the row's, or gained them on the rows of other rows of the parent; "verified" where
        it did as a pass-through does on rows whose other columns show they are that row's, and
        "ok" where it did as a pass-through does."""
        base = self.base[model.uid]
        if run.row is None or len(run.rows) != len(base):
            return None
        before, after = texts(base, position), texts(run.rows, position)
        if before == after:
            return None
        lost, gained = before - after, after - before
        n = sum(lost.values())
        if lost != Counter({run.old: n}) or gained != Counter({run.new: n}):
            return "bad"
        if not identities:
            return "ok"
        source = self.warehouse.rows(relation)[run.row]
        for row in Counter(run.rows) - Counter(base):
            if (None if row[position] is None else as_text(row[position])) != run.new:
                continue
            for at, of in identities:
                expected = None if source[of] is None else as_text(frozen(source[of]))
                if (None if row[at] is None else as_text(row[at])) != expected:
                    return "bad"
        return "verified"

    def judged_models(self):
        """The models whose answer the check passes as it stands (and whose rows it judges)."""
        return [
            uid
            for uid in sorted(self.models)
            if uid not in self.unjudged and uid in self.base and not self.failures(uid)
        ]

    def mutations(self, uid):
        """The wrong answers made from a model's answer by changing one link each: pairs of the
        kind of change and the links into the model it gives."""
        links = self.links.get(uid, {})
        columns = [c.lower() for c in self.models[uid].outputs]
        for key, kinds in sorted(links.items()):
            parent, parent_column, column = key

            def turned(new, key=key):
                return {**links, key: new}

            # A link that holds a row kind (along a chain of CTEs it may hold value kinds too)
            # chooses rows; one that holds value kinds only gives values.
            yield (
                ("dropped row link" if kinds & ROWS else "dropped value link"),
                key,
                {k: v for k, v in links.items() if k != key},
            )
            # The first column after this one (and round) that the parent gives nothing.
            at = columns.index(column) if column in columns else 0
            for sibling in columns[at + 1 :] + columns[:at]:
                if (parent, parent_column, sibling) not in links:
                    yield (
                        "copied onto a sibling",
                        key,
                        {**links, (parent, parent_column, sibling): kinds},
                    )
                    break
            # Kinds swapped, on a link that does one thing: along a chain of CTEs a link's kinds
            # are the union of each step's, which no swap of one kind for another changes alone.
            if kinds in ({"as_is"}, {"transform"}):
                yield f"{next(iter(kinds))} as filter", key, turned({"filter"})
            if kinds <= ROWS:
                yield "row kinds as transform", key, turned({"transform"})
            if kinds == {"as_is"}:
                yield "as_is as transform", key, turned({"transform"})
            if kinds == {"transform"}:
                yield "transform as as_is", key, turned({"as_is"})

    def catch_rates(self):
        """For each kind of change: how many of the wrong answers made from the answers of the
        judged models the check finds, and how many there are; and the models of those it misses,
        by kind. No wrong answer is set aside."""
        caught, made, missed = Counter(), Counter(), {}
        for uid in self.judged_models():
            for kind, _, links in self.mutations(uid):
                made[kind] += 1
                if self.failures(uid, links):
                    caught[kind] += 1
                else:
                    missed.setdefault(kind, []).append(uid)
        return {kind: (caught[kind], made[kind]) for kind in made}, missed
