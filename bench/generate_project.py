#!/usr/bin/env python3
"""Writes a large dbt project for DuckDB that builds, to measure column lineage on.

Seeds and raw source tables feed staging models (renames, casts); staging feeds layers of
intermediate models (chains of CTEs, joins, UNION ALL, window functions, aggregates with HAVING,
CASE); marts read several intermediates. The same seed always writes the same project.

    python bench/generate_project.py OUT_DIR --models 1000 [--seed 7]
"""

from __future__ import annotations

import argparse
import csv
import random
import shutil
import sys
from dataclasses import dataclass, field
from datetime import date, timedelta
from pathlib import Path

PROJECT = "bench"
SOURCE = "shop"
SOURCE_SCHEMA = "raw"
# Intermediate layers: a model reads the layer below it and anything under that. Views nest, and
# DuckDB binds a view by expanding every view under it, so the depth stays bounded.
MAX_INTERMEDIATE_LEVELS = 4
MAX_COLUMNS = 16


@dataclass(frozen=True)
class Column:
    name: str
    kind: str  # int, num, str, date, ts, bool
    key: bool = False


@dataclass
class Relation:
    name: str
    layer: str  # seed, source, staging, intermediate, mart
    level: int
    entity: str
    columns: list[Column]
    reader: str  # the Jinja a model uses to read it
    folder: str = ""
    sql: str = ""
    children: int = 0
    parents: list[str] = field(default_factory=list)

    def keys(self) -> list[Column]:
        return [c for c in self.columns if c.key]

    def key_names(self) -> set[str]:
        return {c.name for c in self.columns if c.key}


def columns(*definitions: str) -> list[Column]:
    out = []
    for definition in definitions:
        name, kind, *flag = definition.split(":")
        out.append(Column(name, kind, bool(flag)))
    return out


# --- raw data -------------------------------------------------------------------------------------

SEEDS: dict[str, tuple[int, list[Column]]] = {
    "customers": (
        200,
        columns(
            "customer_id:int:key",
            "first_name:str",
            "last_name:str",
            "email:str",
            "country_code:str:key",
            "signup_date:date",
            "loyalty_points:int",
            "is_active:bool",
        ),
    ),
    "products": (
        80,
        columns(
            "product_id:int:key",
            "product_name:str",
            "category:str",
            "unit_price:num",
            "unit_cost:num",
            "launched_on:date",
        ),
    ),
    "stores": (
        12,
        columns(
            "store_id:int:key",
            "store_name:str",
            "region:str",
            "country_code:str:key",
            "opened_on:date",
            "floor_area_sqm:int",
        ),
    ),
    "employees": (
        60,
        columns(
            "employee_id:int:key",
            "store_id:int:key",
            "full_name:str",
            "job_title:str",
            "hired_on:date",
            "hourly_rate:num",
        ),
    ),
    "promotions": (
        40,
        columns(
            "promotion_id:int:key",
            "product_id:int:key",
            "promotion_name:str",
            "discount_pct:num",
            "starts_on:date",
            "ends_on:date",
        ),
    ),
    "countries": (
        10,
        columns("country_code:str:key", "country_name:str", "continent:str", "vat_rate:num"),
    ),
}

SOURCES: dict[str, tuple[int, list[Column]]] = {
    "orders": (
        5000,
        columns(
            "order_id:int:key",
            "customer_id:int:key",
            "store_id:int:key",
            "ordered_at:ts",
            "order_status:str",
            "currency_code:str",
            "shipping_fee:num",
        ),
    ),
    "order_items": (
        15000,
        columns(
            "order_item_id:int:key",
            "order_id:int:key",
            "product_id:int:key",
            "quantity:int",
            "unit_price:num",
            "discount_amount:num",
        ),
    ),
    "payments": (
        5500,
        columns(
            "payment_id:int:key",
            "order_id:int:key",
            "payment_method:str",
            "amount:num",
            "paid_at:ts",
        ),
    ),
    "shipments": (
        4800,
        columns(
            "shipment_id:int:key",
            "order_id:int:key",
            "carrier:str",
            "shipped_at:ts",
            "delivered_at:ts",
            "shipping_cost:num",
        ),
    ),
    "web_events": (
        20000,
        columns(
            "event_id:int:key",
            "customer_id:int:key",
            "session_id:str",
            "event_type:str",
            "page_path:str",
            "occurred_at:ts",
            "duration_seconds:int",
        ),
    ),
    "inventory_snapshots": (
        3000,
        columns(
            "snapshot_date:date",
            "store_id:int:key",
            "product_id:int:key",
            "units_on_hand:int",
            "units_on_order:int",
        ),
    ),
    "returns": (
        600,
        columns(
            "return_id:int:key",
            "order_item_id:int:key",
            "returned_at:ts",
            "return_reason:str",
            "refund_amount:num",
        ),
    ),
}

ID_RANGES = {
    "customer_id": 200,
    "product_id": 80,
    "store_id": 12,
    "employee_id": 60,
    "promotion_id": 40,
    "order_id": 5000,
    "order_item_id": 15000,
}
COUNTRY_CODES = ["de", "fr", "nl", "es", "it", "pl", "se", "gb", "us", "ca"]
VOCABULARY = {
    "category": ["apparel", "footwear", "home", "garden", "toys", "books", "sports", "beauty"],
    "region": ["north", "south", "east", "west", "central"],
    "job_title": ["cashier", "stock clerk", "store manager", "assistant manager", "picker"],
    "continent": ["europe", "north america"],
    "order_status": ["placed", "shipped", "completed", "returned", "cancelled"],
    "currency_code": ["eur", "usd", "gbp"],
    "payment_method": ["card", "paypal", "bank_transfer", "gift_card"],
    "carrier": ["dhl", "ups", "postnl", "fedex"],
    "event_type": ["page_view", "add_to_cart", "checkout", "search", "login"],
    "page_path": ["/", "/cart", "/checkout", "/search", "/product", "/account"],
    "return_reason": ["damaged", "wrong_size", "not_as_described", "changed_mind"],
    "first_name": ["anna", "ben", "chloe", "david", "emma", "felix", "greta", "hugo", "ines"],
    "last_name": ["meyer", "dubois", "jansen", "garcia", "rossi", "nowak", "berg", "smith"],
}
RATE_COLUMNS = {"discount_pct", "vat_rate"}
DUCKDB_TYPES = {
    "int": "integer",
    "num": "decimal(12,2)",
    "str": "varchar",
    "date": "date",
    "ts": "timestamp",
    "bool": "boolean",
}


def seed_value(rng: random.Random, table: str, column: Column, position: int, row: int) -> str:
    name = column.name
    if position == 0 and column.kind == "int":
        return str(row)
    if name == "country_code":
        return COUNTRY_CODES[row - 1] if table == "countries" else rng.choice(COUNTRY_CODES)
    if name in ID_RANGES:
        return str(rng.randint(1, ID_RANGES[name]))
    if column.kind == "str":
        if name in VOCABULARY:
            return rng.choice(VOCABULARY[name])
        if name == "email":
            return f"customer{row}@example.com"
        return f"{table.rstrip('s')} {row}"
    if column.kind == "num":
        if name in RATE_COLUMNS:
            return f"{rng.uniform(0, 0.3):.2f}"
        return f"{rng.uniform(1, 500):.2f}"
    if column.kind == "int":
        return str(rng.randint(0, 1000))
    if column.kind == "date":
        return (date(2020, 1, 1) + timedelta(days=rng.randint(0, 1400))).isoformat()
    if column.kind == "bool":
        return rng.choice(["true", "false"])
    raise ValueError(column.kind)


def source_expression(column: Column, position: int, salt: int) -> str:
    """A column of a raw table made from the row number i of range()."""
    name = column.name
    prime = (7, 11, 13, 17, 19, 23, 29, 31, 37, 41)[(position + salt) % 10]
    if position == 0 and column.kind == "int":
        return f"i as {name}"
    if name in ID_RANGES:
        return f"1 + (i * {prime}) % {ID_RANGES[name]} as {name}"
    if column.kind == "str":
        if name in VOCABULARY:
            words = ", ".join(f"'{w}'" for w in VOCABULARY[name])
            return f"([{words}])[1 + (i * {prime}) % {len(VOCABULARY[name])}] as {name}"
        return f"'{name.split('_')[0]}-' || (i % 997) as {name}"
    if column.kind == "num":
        return f"cast(((i * {prime}) % 50000) / 100.0 as decimal(12,2)) as {name}"
    if column.kind == "int":
        return f"cast((i * {prime}) % 500 as integer) as {name}"
    if column.kind == "ts":
        return f"timestamp '2022-01-01' + to_minutes(i * {prime * 3}) as {name}"
    if column.kind == "date":
        return f"date '2022-01-01' + cast((i * {prime}) % 900 as integer) as {name}"
    if column.kind == "bool":
        return f"i % {prime} = 0 as {name}"
    raise ValueError(column.kind)


def source_table_sql(table: str, rows: int, cols: list[Column], salt: int) -> str:
    select = ", ".join(source_expression(c, p, salt) for p, c in enumerate(cols))
    return (
        f"create table if not exists {SOURCE_SCHEMA}.{table} as "
        f"select {select} from range(1, {rows + 1}) t(i)"
    )


# --- SQL assembly ---------------------------------------------------------------------------------

INDENT = "        "


def select_list(items: list[str], indent: str = INDENT) -> str:
    return (",\n" + indent).join(items)


def cte(name: str, body: str) -> str:
    inner = "\n".join(("    " + line) if line else line for line in body.strip("\n").split("\n"))
    return f"{name} as (\n\n{inner}\n\n)"


def render_model(
    ctes: list[str], final_cols: list[Column], final_from: str, star: bool = False
) -> str:
    head = "with " + ",\n\n".join(ctes)
    if star:
        return f"{head}\n\nselect * from {final_from}\n"
    items = select_list([c.name for c in final_cols], "    ")
    return f"{head}\n\nselect\n    {items}\nfrom {final_from}\n"


STEM_PREFIXES = (
    "total_",
    "avg_",
    "max_",
    "min_",
    "latest_",
    "first_",
    "running_",
    "previous_",
    "distinct_",
    "adjusted_",
)


def stem(name: str) -> str:
    for prefix in STEM_PREFIXES:
        if name.startswith(prefix) and len(name) > len(prefix) + 2:
            name = name[len(prefix) :]
    for suffix in ("_at", "_on", "_rank", "_band", "_value"):
        if name.endswith(suffix) and len(name) > len(suffix) + 2:
            name = name[: -len(suffix)]
    return name[:28]


def unique(name: str, taken: set[str]) -> str:
    candidate, n = name, 2
    while candidate in taken:
        candidate = f"{name}_{n}"
        n += 1
    taken.add(candidate)
    return candidate


def singular(entity: str) -> str:
    return entity[:-3] + "y" if entity.endswith("ies") else entity.removesuffix("s")


def measures(cols: list[Column]) -> list[Column]:
    return [c for c in cols if c.kind in ("num", "int") and not c.key]


def moments(cols: list[Column]) -> list[Column]:
    return [c for c in cols if c.kind in ("date", "ts")]


def trim_columns(rng: random.Random, cols: list[Column], limit: int) -> list[Column]:
    """Keeps every key and a sample of the other columns, in their order."""
    keys = [c for c in cols if c.key]
    others = [c for c in cols if not c.key]
    room = max(1, limit - len(keys))
    if len(others) > room:
        # A measure survives when there is one, so later aggregates have something to sum.
        chosen = set(rng.sample(range(len(others)), room))
        if not any(others[i].kind in ("num", "int") for i in chosen):
            first = next((i for i, c in enumerate(others) if c.kind in ("num", "int")), None)
            if first is not None:
                chosen.discard(next(iter(sorted(chosen))))
                chosen.add(first)
        others = [c for i, c in enumerate(others) if i in chosen]
    kept = set(id(c) for c in keys + others)
    return [c for c in cols if id(c) in kept]


# --- staging --------------------------------------------------------------------------------------


def staging_expression(
    rng: random.Random, column: Column, entity: str, taken: set[str]
) -> list[tuple[str, Column]]:
    name, kind = column.name, column.kind
    out_name = name
    prefix = singular(entity)
    if not column.key and rng.random() < 0.3 and name.split("_")[0] not in prefix.split("_"):
        out_name = f"{prefix}_{name}"
    out = []
    if column.key:
        expr = f"cast({name} as integer)" if kind == "int" and rng.random() < 0.2 else name
    elif kind == "str":
        expr = rng.choice(
            [
                name,
                f"trim({name})",
                f"lower({name})",
                f"upper({name})",
                f"coalesce({name}, 'unknown')",
            ]
        )
    elif kind == "num":
        expr = rng.choice([name, f"cast({name} as decimal(18, 2))", f"round({name}, 2)"])
    elif kind == "int":
        expr = rng.choice([name, f"cast({name} as integer)", f"coalesce({name}, 0)"])
    elif kind == "ts":
        expr = rng.choice([name, f"cast({name} as timestamp)"])
        if rng.random() < 0.4:
            day_name = unique(f"{stem(name)}_date", taken)
            out.append((f"cast({name} as date) as {day_name}", Column(day_name, "date")))
    elif kind == "date":
        expr = rng.choice([name, f"cast({name} as date)"])
    else:
        expr = rng.choice([name, f"coalesce({name}, false)"])
    out_name = unique(out_name, taken)
    text = expr if expr == out_name else f"{expr} as {out_name}"
    out.insert(0, (text, Column(out_name, kind, column.key)))
    return out


def staging_model(rng: random.Random, base: Relation, name: str) -> Relation:
    keys = [c for c in base.columns if c.key]
    others = [c for c in base.columns if not c.key]
    keep = rng.sample(others, rng.randint(min(len(others), len(others) // 2 + 1), len(others)))
    chosen = [c for c in base.columns if c.key or c in keep]
    taken: set[str] = set()
    items: list[str] = []
    out_cols: list[Column] = []
    for column in chosen:
        for text, col in staging_expression(rng, column, base.entity, taken):
            items.append(text)
            out_cols.append(col)
    where = ""
    if rng.random() < 0.3:
        where = f"\nwhere {keys[0].name} is not null"
    star = rng.random() < 0.2
    if star:
        source_body = f"select * from {base.reader}"
    else:
        chosen_list = select_list([c.name for c in chosen], "    ")
        source_body = f"select\n    {chosen_list}\nfrom {base.reader}"
    renamed_body = f"select\n    {select_list(items, '    ')}\nfrom source{where}"
    sql = render_model(
        [cte("source", source_body), cte("renamed", renamed_body)], out_cols, "renamed", star=star
    )
    return Relation(
        name,
        "staging",
        0,
        base.entity,
        out_cols,
        f"{{{{ ref('{name}') }}}}",
        folder=f"staging/{base.layer}s",
        sql=sql,
        parents=[base.name],
    )


# --- intermediate and mart steps ------------------------------------------------------------------
# Each step appends CTEs and returns the name and columns of the CTE it ends with.


class Query:
    def __init__(self, rng: random.Random, entity: str):
        self.rng = rng
        self.entity = entity
        self.ctes: list[str] = []
        self.names: set[str] = set()

    def add(self, name: str, body: str) -> str:
        name = unique(name, self.names)
        self.ctes.append(cte(name, body))
        return name


def import_step(q: Query, upstream: Relation) -> tuple[str, list[Column]]:
    cols = trim_columns(q.rng, upstream.columns, q.rng.randint(5, 9))
    body = f"select\n    {select_list([c.name for c in cols], '    ')}\nfrom {upstream.reader}"
    return q.add(upstream.name, body), cols


def join_step(q: Query, inputs: list[tuple[str, list[Column], str]]) -> tuple[str, list[Column]]:
    """Joins inputs[1:] to earlier inputs on a key they share (the caller picked them so)."""
    rng = q.rng
    taken: set[str] = set()
    items: list[str] = []
    out: list[Column] = []
    first_name, first_cols, _ = inputs[0]
    for c in trim_columns(rng, first_cols, 9):
        taken.add(c.name)
        items.append(f"{first_name}.{c.name}")
        out.append(c)
    clauses = [f"from {first_name}"]
    joined = [inputs[0]]
    for name, cols, entity in inputs[1:]:
        shared = None
        for left_name, left_cols, _ in joined:
            left_keys = {k.name for k in left_cols if k.key}
            common = [c.name for c in cols if c.key and c.name in left_keys]
            if common:
                shared = (left_name, rng.choice(common))
                break
        assert shared is not None, "join inputs must share a key"
        kind = rng.choice(["inner join", "inner join", "left join"])
        clauses.append(f"{kind} {name}\n    on {shared[0]}.{shared[1]} = {name}.{shared[1]}")
        added = 0
        for c in cols:
            if c.name in taken and c.key:
                continue
            if added >= 4 and not c.key:
                continue
            out_name = unique(c.name if c.name not in taken else f"{entity}_{c.name}", taken)
            ref = f"{name}.{c.name}"
            if kind == "left join" and c.kind in ("num", "int") and not c.key:
                expr = f"coalesce({ref}, 0)"
            else:
                expr = ref
            items.append(expr if out_name == c.name and expr == ref else f"{expr} as {out_name}")
            out.append(Column(out_name, c.kind, c.key))
            added += 0 if c.key else 1
        joined.append((name, cols, entity))
    body = f"select\n    {select_list(items, '    ')}\n" + "\n".join(clauses)
    return q.add("joined", body), out


def union_step(
    q: Query, a: tuple[str, list[Column]], b: tuple[str, list[Column]], key: str
) -> tuple[str, list[Column]]:
    rng = q.rng
    branches = []
    with_moment = bool(moments(a[1])) and bool(moments(b[1]))
    for name, cols in (a, b):
        measure = rng.choice(measures(cols))
        items = [key, f"cast({measure.name} as double) as metric_value"]
        if with_moment:
            items.append(f"cast({rng.choice(moments(cols)).name} as date) as activity_date")
        items.append(f"'{name}' as record_source")
        branches.append(f"select\n    {select_list(items, '    ')}\nfrom {name}")
    key_column = next(c for c in a[1] if c.name == key)
    out = [key_column, Column("metric_value", "num")]
    if with_moment:
        out.append(Column("activity_date", "date"))
    out.append(Column("record_source", "str"))
    return q.add("unioned", "\n\nunion all\n\n".join(branches)), out


def split_union_step(q: Query, inp: tuple[str, list[Column]]) -> tuple[str, list[Column]]:
    """One input split in two by a threshold and put back together with a segment label."""
    rng = q.rng
    name, cols = inp
    measure = rng.choice(measures(cols))
    keys = [c for c in cols if c.key]
    threshold = rng.choice([10, 50, 100, 250])
    branches = []
    for label, condition in (
        ("high", f"{measure.name} >= {threshold}"),
        ("low", f"{measure.name} < {threshold} or {measure.name} is null"),
    ):
        items = [c.name for c in keys] + [
            f"cast({measure.name} as double) as metric_value",
            f"'{label}' as value_segment",
        ]
        branches.append(f"select\n    {select_list(items, '    ')}\nfrom {name}\nwhere {condition}")
    out = keys + [Column("metric_value", "num"), Column("value_segment", "str")]
    return q.add("segmented", "\n\nunion all\n\n".join(branches)), out


def window_step(q: Query, inp: tuple[str, list[Column]]) -> tuple[str, list[Column]]:
    rng = q.rng
    name, cols = inp
    cols = trim_columns(rng, cols, MAX_COLUMNS - 3)
    keys = [c for c in cols if c.key] or [c for c in cols if c.kind == "str"] or cols[:1]
    partition = rng.choice(keys)
    order = (moments(cols) or measures(cols) or [c for c in cols if c is not partition] or cols)[0]
    taken = {c.name for c in cols}
    over = f"partition by {partition.name} order by {order.name}"
    rank = unique(f"{stem(partition.name)}_recency_rank", taken)
    items = [c.name for c in cols]
    items.append(f"row_number() over ({over} desc) as {rank}")
    out = list(cols) + [Column(rank, "int")]
    ms = measures(cols)
    if ms:
        m = rng.choice(ms)
        running = unique(f"running_{stem(m.name)}", taken)
        items.append(
            f"sum({m.name}) over (\n        {over}\n"
            "        rows between unbounded preceding and current row\n"
            f"    ) as {running}"
        )
        out.append(Column(running, "num"))
        if rng.random() < 0.5:
            prev = unique(f"previous_{stem(m.name)}", taken)
            items.append(f"lag({m.name}) over ({over}) as {prev}")
            out.append(Column(prev, m.kind))
        else:
            share = unique(f"{stem(m.name)}_partition_avg", taken)
            items.append(f"avg({m.name}) over (partition by {partition.name}) as {share}")
            out.append(Column(share, "num"))
    roll = rng.random()
    if roll < 0.15:
        # Deduplicate in place.
        kept = [c for c in out if c.name != rank]
        kept_items = [i for i in items if not i.endswith(f" as {rank}")]
        body = (
            f"select\n    {select_list(kept_items, '    ')}\nfrom {name}\n"
            f"qualify row_number() over ({over} desc) = 1"
        )
        return q.add("deduplicated", body), kept
    ranked = q.add("ranked", f"select\n    {select_list(items, '    ')}\nfrom {name}")
    if roll < 0.6:
        kept = [c for c in out if c.name != rank]
        kept_list = select_list([c.name for c in kept], "    ")
        body = f"select\n    {kept_list}\nfrom {ranked}\nwhere {rank} = 1"
        return q.add("latest", body), kept
    return ranked, out


AGGREGATE_PREFIX = {"sum": "total", "avg": "avg", "max": "max", "min": "min"}


def aggregate_step(q: Query, inp: tuple[str, list[Column]]) -> tuple[str, list[Column]]:
    rng = q.rng
    name, cols = inp
    keys = [c for c in cols if c.key] or [c for c in cols if c.kind == "str"] or cols[:1]
    groups = rng.sample(keys, min(len(keys), rng.choice([1, 1, 2])))
    taken = {c.name for c in groups}
    items = [c.name for c in groups]
    out = list(groups)
    count_name = unique(f"{singular(q.entity)}_count", taken)
    items.append(f"count(*) as {count_name}")
    out.append(Column(count_name, "int"))
    ms = measures(cols)
    for m in rng.sample(ms, min(len(ms), rng.randint(1, 3))):
        func = rng.choice(["sum", "sum", "avg", "max"])
        agg = unique(f"{AGGREGATE_PREFIX[func]}_{stem(m.name)}", taken)
        items.append(f"{func}({m.name}) as {agg}")
        out.append(Column(agg, "num"))
    for t in moments(cols)[:1]:
        latest = unique(f"latest_{stem(t.name)}", taken)
        first = unique(f"first_{stem(t.name)}", taken)
        items += [f"max({t.name}) as {latest}", f"min({t.name}) as {first}"]
        out += [Column(latest, t.kind), Column(first, t.kind)]
    strings = [c for c in cols if c.kind == "str" and not c.key and c not in groups]
    if strings and rng.random() < 0.5:
        s = rng.choice(strings)
        distinct = unique(f"distinct_{stem(s.name)}_count", taken)
        items.append(f"count(distinct {s.name}) as {distinct}")
        out.append(Column(distinct, "int"))
    flags = [c for c in cols if c.kind == "bool"]
    if flags:
        f = rng.choice(flags)
        flagged = unique(f"{stem(f.name)}_count", taken)
        items.append(f"sum(case when {f.name} then 1 else 0 end) as {flagged}")
        out.append(Column(flagged, "int"))
    body = (
        f"select\n    {select_list(items, '    ')}\nfrom {name}\n"
        f"group by {', '.join(c.name for c in groups)}"
    )
    if rng.random() < 0.5:
        if ms and rng.random() < 0.5:
            body += f"\nhaving sum({rng.choice(ms).name}) > 0"
        else:
            body += "\nhaving count(*) >= 1"
    return q.add("aggregated", body), out


def derive_step(q: Query, inp: tuple[str, list[Column]]) -> tuple[str, list[Column]]:
    rng = q.rng
    name, cols = inp
    cols = trim_columns(rng, cols, MAX_COLUMNS - 3)
    taken = {c.name for c in cols}
    items = [c.name for c in cols]
    out = list(cols)
    ms = measures(cols)
    options = []
    if ms:
        options.append("band")
    if len(ms) >= 2:
        options.append("ratio")
    if moments(cols):
        options.append("month")
    if [c for c in cols if c.kind == "str" and not c.key]:
        options.append("label")
    if ms:
        options.append("flag")
    for choice in rng.sample(options, min(len(options), rng.randint(1, 3))):
        if choice == "band":
            m = rng.choice(ms)
            low, high = sorted(rng.sample([5, 20, 50, 100, 250, 500], 2))
            band = unique(f"{stem(m.name)}_band", taken)
            items.append(
                f"case\n        when {m.name} >= {high} then 'high'\n"
                f"        when {m.name} >= {low} then 'medium'\n"
                f"        else 'low'\n    end as {band}"
            )
            out.append(Column(band, "str"))
        elif choice == "ratio":
            a, b = rng.sample(ms, 2)
            ratio = unique(f"{stem(a.name)}_per_{stem(b.name)}"[:50], taken)
            items.append(f"round({a.name} / nullif({b.name}, 0), 4) as {ratio}")
            out.append(Column(ratio, "num"))
        elif choice == "month":
            t = rng.choice(moments(cols))
            month = unique(f"{stem(t.name)}_month", taken)
            items.append(f"date_trunc('month', {t.name}) as {month}")
            out.append(Column(month, "date"))
        elif choice == "label":
            s = rng.choice([c for c in cols if c.kind == "str" and not c.key])
            label = unique(f"{stem(s.name)}_label", taken)
            items.append(f"coalesce(upper({s.name}), 'UNKNOWN') as {label}")
            out.append(Column(label, "str"))
        else:
            m = rng.choice(ms)
            flag = unique(f"has_{stem(m.name)}", taken)
            items.append(f"coalesce({m.name}, 0) > 0 as {flag}")
            out.append(Column(flag, "bool"))
    body = f"select\n    {select_list(items, '    ')}\nfrom {name}"
    keys = [c for c in cols if c.key]
    if keys and rng.random() < 0.4:
        body += f"\nwhere {rng.choice(keys).name} is not null"
    return q.add("enriched", body), out


STEP_NAMES = {
    "window": "ranked",
    "aggregate": "aggregated",
    "derive": "enriched",
    "split_union": "segmented",
}
STEPS = {
    "window": window_step,
    "aggregate": aggregate_step,
    "derive": derive_step,
    "split_union": split_union_step,
}


def shares_key(a: Relation, b: Relation) -> bool:
    return bool(a.key_names() & b.key_names())


def pick_upstreams(
    rng: random.Random, first_pool: list[Relation], other_pool: list[Relation], count: int
) -> list[Relation]:
    # Half the time take one of the least-read candidates, so most models end up with readers.
    if rng.random() < 0.5:
        fewest = min(r.children for r in first_pool)
        first = rng.choice([r for r in first_pool if r.children == fewest])
    else:
        first = rng.choice(first_pool)
    chosen = [first]
    for _ in range(count - 1):
        candidates = [
            r for r in other_pool if r not in chosen and any(shares_key(r, c) for c in chosen)
        ]
        if not candidates:
            break
        chosen.append(rng.choice(candidates))
    return chosen


def derived_model(
    rng: random.Random,
    name_prefix: str,
    index: int,
    layer: str,
    level: int,
    upstreams: list[Relation],
) -> Relation:
    q = Query(rng, upstreams[0].entity)
    imported = [(*import_step(q, u), u.entity) for u in upstreams]
    # The imports keep every key, so inputs that share a key still do.
    archetype: str
    if len(imported) == 1:
        current = imported[0][:2]
        plan = rng.choice(
            [
                ["window"],
                ["aggregate"],
                ["derive"],
                ["window", "aggregate"],
                ["derive", "aggregate"],
                ["window", "derive"],
                ["split_union", "aggregate"],
                ["derive", "window", "aggregate"],
            ]
        )
        if not measures(current[1]):
            plan = [p for p in plan if p != "split_union"] or ["derive"]
        archetype = STEP_NAMES[plan[0]]
    else:
        a, b = imported[0], imported[1]
        common = sorted({c.name for c in a[1] if c.key} & {c.name for c in b[1] if c.key})
        if (
            len(imported) == 2
            and layer == "intermediate"
            and rng.random() < 0.35
            and measures(a[1])
            and measures(b[1])
            and common
        ):
            current = union_step(q, a[:2], b[:2], rng.choice(common))
            archetype = "unioned"
            plan = rng.choice([["aggregate"], ["derive"], [], ["window"]])
        else:
            current = join_step(q, imported)
            archetype = "joined"
            plan = rng.choice(
                [
                    [],
                    ["derive"],
                    ["aggregate"],
                    ["window"],
                    ["derive", "aggregate"],
                    ["window", "derive"],
                ]
            )
    for step in plan:
        if step == "split_union" and not measures(current[1]):
            continue
        current = STEPS[step](q, current)
    cols = current[1]
    if len(cols) > MAX_COLUMNS:
        cols = trim_columns(rng, cols, MAX_COLUMNS)
    entity = upstreams[0].entity
    if layer == "mart":
        kind = "fct" if archetype in ("aggregated", "unioned") or "aggregate" in plan else "dim"
        name = f"{kind}_{entity}_{archetype}_{index:04d}"
        folder = f"marts/{entity}"
    else:
        name = f"{name_prefix}_{entity}_{archetype}_{index:04d}"
        folder = f"intermediate/{entity}"
    sql = render_model(q.ctes, cols, current[0])
    for u in upstreams:
        u.children += 1
    return Relation(
        name,
        layer,
        level,
        entity,
        cols,
        f"{{{{ ref('{name}') }}}}",
        folder=folder,
        sql=sql,
        parents=[u.name for u in upstreams],
    )


# --- the project ----------------------------------------------------------------------------------


def layer_sizes(total: int, bases: int) -> tuple[int, int, int]:
    staging = max(bases, round(total * 0.12))
    marts = max(2, round(total * 0.18))
    intermediate = total - staging - marts
    if intermediate < 2:
        raise SystemExit(f"--models must be at least {bases + 4}")
    return staging, intermediate, marts


def build_relations(total: int, seed: int) -> tuple[list[Relation], list[Relation]]:
    rng = random.Random(seed)
    bases: list[Relation] = []
    for table, (_, cols) in SEEDS.items():
        bases.append(Relation(table, "seed", -1, table, cols, f"{{{{ ref('{table}') }}}}"))
    for table, (_, cols) in SOURCES.items():
        bases.append(
            Relation(table, "source", -1, table, cols, f"{{{{ source('{SOURCE}', '{table}') }}}}")
        )
    n_staging, n_intermediate, n_marts = layer_sizes(total, len(bases))

    models: list[Relation] = []
    staging: list[Relation] = []
    per_base: dict[str, int] = {}
    for i in range(n_staging):
        base = bases[i % len(bases)]
        per_base[base.name] = per_base.get(base.name, 0) + 1
        count = per_base[base.name]
        name = f"stg_{base.name}" if count == 1 else f"stg_{base.name}_{count:02d}"
        staging.append(staging_model(rng, base, name))
    models += staging

    levels = max(1, min(MAX_INTERMEDIATE_LEVELS, n_intermediate // 10))
    by_level: list[list[Relation]] = [staging]
    index = len(models)
    for level in range(1, levels + 1):
        size = n_intermediate // levels + (1 if level <= n_intermediate % levels else 0)
        lower = [r for layer in by_level for r in layer]
        current = []
        for _ in range(size):
            index += 1
            count = rng.choices([1, 2, 3], weights=[3, 5, 2])[0]
            ups = pick_upstreams(rng, by_level[level - 1], lower, count)
            current.append(derived_model(rng, "int", index, "intermediate", level, ups))
        by_level.append(current)
        models += current

    intermediates = [r for layer in by_level[1:] for r in layer]
    top = [r for layer in by_level[max(1, len(by_level) - 2) :] for r in layer]
    for _ in range(n_marts):
        index += 1
        count = rng.choices([2, 3, 1], weights=[5, 3, 1])[0]
        ups = pick_upstreams(rng, top, intermediates, count)
        models.append(derived_model(rng, "fct", index, "mart", levels + 1, ups))
    return bases, models


def dbt_project_yml() -> str:
    hooks = [f"create schema if not exists {SOURCE_SCHEMA}"]
    for salt, (table, (rows, cols)) in enumerate(SOURCES.items()):
        hooks.append(source_table_sql(table, rows, cols, salt))
    hook_lines = "\n".join(f'  - "{h}"' for h in hooks)
    seed_types = []
    for table, (_, cols) in SEEDS.items():
        seed_types.append(f"    {table}:\n      +column_types:")
        for c in cols:
            kind = "double" if c.name in RATE_COLUMNS else DUCKDB_TYPES[c.kind]
            seed_types.append(f"        {c.name}: {kind}")
    return f"""name: {PROJECT}
version: "1.0.0"
config-version: 2
profile: {PROJECT}

model-paths: ["models"]
seed-paths: ["seeds"]
macro-paths: ["macros"]

clean-targets:
  - target
  - dbt_packages

# The raw source tables are made up from range() so the project needs nothing outside itself.
on-run-start:
{hook_lines}

models:
  {PROJECT}:
    staging:
      +materialized: view
    intermediate:
      +materialized: view
    marts:
      +materialized: view

seeds:
  {PROJECT}:
{chr(10).join(seed_types)}
"""


PROFILES_YML = f"""{PROJECT}:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: {PROJECT}.duckdb
      threads: 4
"""


def sources_yml() -> str:
    lines = [
        "version: 2",
        "",
        "sources:",
        f"  - name: {SOURCE}",
        f"    schema: {SOURCE_SCHEMA}",
        "    tables:",
    ]
    for table, (_, cols) in SOURCES.items():
        lines.append(f"      - name: {table}")
        lines.append("        columns:")
        for c in cols:
            lines.append(f"          - name: {c.name}")
    return "\n".join(lines) + "\n"


def write_project(out_dir: Path, total: int, seed: int) -> list[Relation]:
    bases, models = build_relations(total, seed)
    if out_dir.exists():
        shutil.rmtree(out_dir)
    (out_dir / "seeds").mkdir(parents=True)
    (out_dir / "macros").mkdir()
    (out_dir / "dbt_project.yml").write_text(dbt_project_yml())
    (out_dir / "profiles.yml").write_text(PROFILES_YML)
    (out_dir / "macros" / ".gitkeep").write_text("")
    rng = random.Random(seed + 1)
    for table, (rows, cols) in SEEDS.items():
        with open(out_dir / "seeds" / f"{table}.csv", "w", newline="") as handle:
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow([c.name for c in cols])
            for row in range(1, rows + 1):
                writer.writerow([seed_value(rng, table, c, p, row) for p, c in enumerate(cols)])
    staging_dir = out_dir / "models" / "staging"
    staging_dir.mkdir(parents=True)
    (staging_dir / "_sources.yml").write_text(sources_yml())
    for model in models:
        folder = out_dir / "models" / model.folder
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{model.name}.sql").write_text(model.sql)
    return models


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir", type=Path, help="folder to write the project into (replaced)")
    parser.add_argument("--models", type=int, default=1000, help="number of models (default 1000)")
    parser.add_argument("--seed", type=int, default=7, help="random seed (default 7)")
    args = parser.parse_args(argv)
    models = write_project(args.out_dir, args.models, args.seed)
    counts: dict[str, int] = {}
    for m in models:
        counts[m.layer] = counts.get(m.layer, 0) + 1
    summary = ", ".join(f"{n} {layer}" for layer, n in counts.items())
    print(
        f"wrote {len(models)} models ({summary}), {len(SEEDS)} seeds and {len(SOURCES)} sources "
        f"to {args.out_dir}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
