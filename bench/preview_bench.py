"""Preview of eight models through the worker pool against the same eight one after another, on
PostgreSQL; also what one spawned worker pays before its first preview.

Run by hand from the repository root with the project's virtual environment (never part of the
tests):

    .venv/bin/python bench/preview_bench.py [--repeats 3] [--rows 200000] [--keep]

Starts a throwaway PostgreSQL server on 127.0.0.1 (a free port, a generated password), loads two
generated tables, writes an eight-model dbt-postgres project into a temporary folder, runs it once
with dbt, and then times in fresh child processes:

  pool        `python -m kestrovan preview <8 ids> ... --no-recompile` (a pool of 4 workers);
  sequential  the same eight `query_preview` calls one after another in one process, after the
              same import and project build the command does;
  start-up    the parts of a worker's start: interpreter + import, pickling the project, a pool of
              trivial tasks, the first preview of a process against the later ones.

Prints a report and, with --json PATH, writes every figure there. The server and the temporary
folder are removed at the end (the folder is kept with --keep).
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The throwaway PostgreSQL server is the tests' own.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

PROJECT_NAME = "preview_bench"
DATABASE = "preview_bench"
ROLE = "bench"
TARGET_RATIO = 0.55

# Eight models over the same two tables: each joins orders to customers, ranks and accumulates every
# customer's orders (window functions over all rows) and aggregates by different dimensions, so
# that the outer `limit` of a preview cannot cut the work short.
MODELS = {
    "orders_by_region": (("c.region_id",), "cancelled"),
    "orders_by_segment": (("c.segment",), "returned"),
    "orders_by_month": (("date_trunc('month', o.order_date)",), "cancelled"),
    "orders_by_status": (("o.status",), None),
    "orders_by_product": (("o.product_id",), "cancelled"),
    "orders_by_region_segment": (("c.region_id", "c.segment"), "returned"),
    "orders_by_year_segment": (("extract(year from o.order_date)", "c.segment"), "placed"),
    "orders_by_signup_quarter": (("date_trunc('quarter', c.signup_date)",), "cancelled"),
}

MODEL_SQL = """\
with orders as (
    select * from {{{{ source('raw', 'orders') }}}}
    {where}
),

customers as (
    select * from {{{{ source('raw', 'customers') }}}}
),

enriched as (
    select
        o.order_id,
        o.customer_id,
        o.amount,
        {dimensions},
        sum(o.amount) over (
            partition by o.customer_id order by o.order_date, o.order_id
        ) as running_spend,
        row_number() over (
            partition by o.customer_id order by o.order_date, o.order_id
        ) as order_rank
    from orders as o
    inner join customers as c on c.customer_id = o.customer_id
)

select
    {dimension_names},
    count(*) as n_orders,
    count(distinct customer_id) as n_customers,
    sum(amount) as revenue,
    avg(running_spend) as avg_running_spend,
    percentile_cont(0.5) within group (order by amount) as median_amount,
    count(distinct md5(order_id::text || customer_id::text)) as n_keys,
    max(order_rank) as max_order_rank
from enriched
group by {dimension_names}
order by revenue desc
"""


# --- the generated data and project --------------------------------------------------------------


def load_tables(facts, rows):
    import psycopg2

    customers = max(rows // 10, 1)
    with psycopg2.connect(**facts) as conn, conn.cursor() as cursor:
        cursor.execute("create schema raw")
        cursor.execute(f"""
            create table raw.customers as
            select
                g as customer_id,
                'customer ' || g as customer_name,
                g % 40 as region_id,
                (array['consumer', 'corporate', 'home office', 'small business'])[1 + g % 4]
                    as segment,
                date '2018-01-01' + (g * 17) % 1500 as signup_date
            from generate_series(1, {customers}) as g
        """)
        cursor.execute(f"""
            create table raw.orders as
            select
                g as order_id,
                1 + (g::bigint * 7919) % {customers} as customer_id,
                date '2020-01-01' + (g * 37) % 1096 as order_date,
                round(((g::bigint * 104729) % 100000) / 100.0, 2) as amount,
                (array['placed', 'shipped', 'completed', 'returned', 'cancelled'])[1 + (g * 13) % 5]
                    as status,
                1 + g % 25 as product_id
            from generate_series(1, {rows}) as g
        """)
        cursor.execute("alter table raw.customers add primary key (customer_id)")
    conn.close()
    conn = psycopg2.connect(**facts)
    try:
        conn.autocommit = True
        with conn.cursor() as cursor:
            cursor.execute("vacuum analyze raw.customers")
            cursor.execute("vacuum analyze raw.orders")
    finally:
        conn.close()


def write_project(root):
    """An eight-model dbt-postgres project whose profile reads the connection from KVBENCH_PG_*."""
    os.makedirs(os.path.join(root, "models"))
    with open(os.path.join(root, "dbt_project.yml"), "w", encoding="utf-8") as out:
        out.write(
            f"name: {PROJECT_NAME}\nversion: '1.0.0'\nconfig-version: 2\n"
            f"profile: {PROJECT_NAME}\nmodel-paths: ['models']\nmacro-paths: ['macros']\n"
            f"models:\n  {PROJECT_NAME}:\n    +materialized: view\n"
        )
    with open(os.path.join(root, "profiles.yml"), "w", encoding="utf-8") as out:
        out.write(f"{PROJECT_NAME}:\n  target: dev\n  outputs:\n    dev:\n      type: postgres\n")
        for key in ("host", "user", "password", "dbname"):
            out.write(f"      {key}: \"{{{{ env_var('KVBENCH_PG_{key.upper()}') }}}}\"\n")
        out.write(
            "      port: \"{{ env_var('KVBENCH_PG_PORT') | as_number }}\"\n"
            "      schema: analytics\n      threads: 4\n"
        )
    with open(os.path.join(root, "models", "sources.yml"), "w", encoding="utf-8") as out:
        out.write(
            "version: 2\nsources:\n  - name: raw\n    schema: raw\n"
            "    tables:\n      - name: orders\n      - name: customers\n"
        )
    for name, (dimensions, excluded) in MODELS.items():
        aliased = ",\n        ".join(f"{part} as dim_{i}" for i, part in enumerate(dimensions))
        names = ", ".join(f"dim_{i}" for i in range(len(dimensions)))
        where = f"where status <> '{excluded}'" if excluded else ""
        with open(os.path.join(root, "models", f"{name}.sql"), "w", encoding="utf-8") as out:
            out.write(MODEL_SQL.format(where=where, dimensions=aliased, dimension_names=names))


def node_ids():
    return [f"model.{PROJECT_NAME}.{name}" for name in MODELS]


def child_env(facts):
    env = {**os.environ, "DBT_SEND_ANONYMOUS_USAGE_STATS": "false", "DO_NOT_TRACK": "1"}
    env.update({f"KVBENCH_PG_{key.upper()}": str(value) for key, value in facts.items()})
    return env


def dbt_run(root, env):
    dbt = os.path.join(os.path.dirname(sys.executable), "dbt")
    done = subprocess.run(
        [
            dbt,
            "run",
            "--project-dir",
            root,
            "--profiles-dir",
            root,
            "--target-path",
            os.path.join(root, "target"),
        ],
        cwd=root,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    if done.returncode != 0:
        raise SystemExit(f"dbt run failed:\n{done.stdout}\n{done.stderr}")


def warehouse_times(root, facts, repeats):
    """Each model's preview query sent straight through psycopg2: the warehouse's share."""
    import psycopg2

    out = {}
    conn = psycopg2.connect(**facts)
    try:
        with conn.cursor() as cursor:
            for name in MODELS:
                path = os.path.join(
                    root, "target", "compiled", PROJECT_NAME, "models", f"{name}.sql"
                )
                with open(path, encoding="utf-8") as compiled:
                    query = f"select * from (\n{compiled.read()}\n) as qp limit 100"
                times = []
                for _ in range(repeats):
                    start = time.perf_counter()
                    cursor.execute(query)
                    cursor.fetchall()
                    times.append(time.perf_counter() - start)
                out[name] = statistics.median(times)
    finally:
        conn.close()
    return out


# --- child processes: each measurement starts from a fresh interpreter ---------------------------


def run_child(mode, root, env, extra=()):
    """Runs this file in `mode` in a new interpreter; returns (wall seconds, its JSON answer)."""
    with tempfile.NamedTemporaryFile("r", suffix=".json", delete=False) as answer:
        answer_path = answer.name
    try:
        start = time.perf_counter()
        done = subprocess.run(
            [
                sys.executable,
                os.path.abspath(__file__),
                "--child",
                mode,
                "--project",
                root,
                "--answer",
                answer_path,
                *extra,
            ],
            cwd=root,
            env=env,
            capture_output=True,
            text=True,
            timeout=1200,
        )
        wall = time.perf_counter() - start
        if done.returncode != 0:
            raise SystemExit(f"child {mode} failed:\n{done.stdout}\n{done.stderr}")
        with open(answer_path, encoding="utf-8") as answer:
            return wall, json.load(answer)
    finally:
        os.unlink(answer_path)


def build_project(root):
    """What the preview command builds (manifest_req=True, the target folder given)."""
    from kestrovan.cli.project import DBTProject

    return DBTProject(
        dbt_root_path=root,
        dialect="postgres",
        version="1.8",
        target_path=os.path.join(root, "target"),
        manifest_req=True,
    )


def check_record(record):
    if record.preview is None:
        raise SystemExit(f"a preview failed: {[e.to_dict() for e in record.errors or []]}")


def child_sequential(root, answer):
    start = time.perf_counter()
    import kestrovan.cli.preview.query as query

    imported = time.perf_counter()
    project = build_project(root)
    built = time.perf_counter()
    calls = []
    for node_id in node_ids():
        call_start = time.perf_counter()
        check_record(query.query_preview(project, node_id))
        calls.append(time.perf_counter() - call_start)
    done = time.perf_counter()
    answer.update(
        import_s=imported - start, build_s=built - imported, loop_s=done - built, calls_s=calls
    )


def _timed_query_preview(project, node_id, compiled_sql=None, limit=100):
    """query_preview with its times appended to $KVBENCH_TIMING_LOG; in the first call of a process
    dbt and its PostgreSQL adapter are imported first, apart, so that their share shows."""
    import kestrovan.cli.preview.query as query

    start = time.time()
    first = not getattr(_timed_query_preview, "called", False)
    _timed_query_preview.called = True
    import_dbt = 0.0
    if first:
        import dbt.adapters.postgres  # noqa: F401
        import dbt.cli.main  # noqa: F401

        import_dbt = time.time() - start
    # The same two steps query_preview takes, so that dbt's own log text can be kept.
    output = query.get_preview(project, node_id, compiled_sql, limit)
    record = query.process_preview_output(project, node_id, output)
    end = time.time()
    text = str(output[0] or "")
    with open(os.environ["KVBENCH_TIMING_LOG"], "a", encoding="utf-8") as log:
        log.write(
            json.dumps(
                {
                    "pid": os.getpid(),
                    "node": node_id,
                    "start": start,
                    "end": end,
                    "first": first,
                    "import_dbt": import_dbt,
                    "partial_parse_refused": "Unable to do partial parsing" in text,
                    "ok": record.preview is not None,
                }
            )
            + "\n"
        )
    return record


def child_pool(root, answer, traced):
    """The driver the command calls, in this process: the pool phase alone. With `traced`, every
    preview is timed in its worker (through _timed_query_preview, which the pool looks up by
    name)."""
    start = time.perf_counter()
    import kestrovan.cli.preview.query as query

    imported = time.perf_counter()
    project = build_project(root)
    built = time.perf_counter()
    log_path = None
    if traced:
        log_path = os.path.join(tempfile.mkdtemp(prefix="kestrovan-bench-trace-"), "timing.jsonl")
        os.environ["KVBENCH_TIMING_LOG"] = log_path
        query.query_preview = _timed_query_preview
    pool_start_epoch = time.time()
    result = query.query_preview_parallel(project, node_ids(), recompile=False)
    done = time.perf_counter()
    if not result["success"] or any(form["preview"] is None for form in result["stdout"]):
        raise SystemExit(f"the pool run failed: {result}")
    answer.update(
        import_s=imported - start,
        build_s=built - imported,
        pool_s=done - built,
        pool_start_epoch=pool_start_epoch,
    )
    if traced:
        with open(log_path, encoding="utf-8") as log:
            answer["calls"] = [json.loads(line) for line in log]
        shutil.rmtree(os.path.dirname(log_path), ignore_errors=True)


def _trivial_task(*args):
    return os.getpid(), time.time()


def _import_dbt_task(project, index):
    start = time.time()
    import dbt.adapters.postgres  # noqa: F401
    import dbt.cli.main  # noqa: F401

    return os.getpid(), start, time.time()


def child_startup(root, answer):
    """Pickling the project, and pools of 4 spawned workers that do (almost) nothing."""
    import pickle

    import mpire

    project = build_project(root)
    dumps, loads = [], []
    for _ in range(5):
        start = time.perf_counter()
        data = pickle.dumps(project)
        dumps.append(time.perf_counter() - start)
        start = time.perf_counter()
        pickle.loads(data)
        loads.append(time.perf_counter() - start)
    answer.update(
        pickle_bytes=len(data),
        pickle_dumps_s=statistics.median(dumps),
        pickle_loads_s=statistics.median(loads),
    )
    # The same trivial pool without the project shows what carrying the project costs.
    for name, task, shared in (
        ("bare", _trivial_task, None),
        ("trivial", _trivial_task, project),
        ("import_dbt", _import_dbt_task, project),
    ):
        walls, ready = [], []
        for _ in range(3):
            start_epoch, start = time.time(), time.perf_counter()
            with mpire.WorkerPool(n_jobs=4, shared_objects=shared, start_method="spawn") as pool:
                results = pool.map(task, range(4), chunk_size=1)
            walls.append(time.perf_counter() - start)
            ready.append(max(r[1] for r in results) - start_epoch)
            if name == "import_dbt":
                answer.setdefault("worker_import_dbt_s", []).extend(r[2] - r[1] for r in results)
        answer[f"pool_{name}_wall_s"] = statistics.median(walls)
        answer[f"pool_{name}_last_ready_s"] = statistics.median(ready)


PROFILED = {
    "dbtRunner.invoke (the whole dbt run-operation)": ("dbt/cli/main.py", "invoke"),
    "validation schemas built (mashumaro)": ("dbt_common/dataclass_schema.py", "json_schema"),
    "manifest load (partial parse)": ("dbt/parser/manifest.py", "parse_manifest"),
    "partial_parse.msgpack write": ("dbt/parser/manifest.py", "write_manifest_for_partial_parse"),
    "adapter connection open": ("dbt/adapters/postgres/connections.py", "open"),
    "SQL execute (psycopg2 cursor.execute)": (
        "~",
        "<method 'execute' of 'psycopg2.extensions.cursor' objects>",
    ),
}


def profiled_call(call):
    import cProfile
    import pstats

    profiler = cProfile.Profile()
    start = time.perf_counter()
    profiler.enable()
    call()
    profiler.disable()
    wall = time.perf_counter() - start
    stats = pstats.Stats(profiler)
    found = dict.fromkeys(PROFILED, 0.0)
    for (path, _, func), (_, _, _, cumulative, _) in stats.stats.items():
        for label, (suffix, name) in PROFILED.items():
            if func == name and path.endswith(suffix):
                found[label] = max(found[label], cumulative)
    return {"wall_s": wall, "parts_s": found}


def child_profile(root, answer):
    """The first preview of a process (dbt imported first, apart) and a later one, profiled."""
    import kestrovan.cli.preview.query as query

    project = build_project(root)
    ids = node_ids()
    start = time.perf_counter()
    import dbt.adapters.postgres  # noqa: F401
    import dbt.cli.main  # noqa: F401

    answer["import_dbt_s"] = time.perf_counter() - start
    answer["first"] = profiled_call(lambda: check_record(query.query_preview(project, ids[0])))
    answer["later"] = profiled_call(lambda: check_record(query.query_preview(project, ids[1])))


CHILDREN = {
    "sequential": lambda root, answer, args: child_sequential(root, answer),
    "pool": lambda root, answer, args: child_pool(root, answer, args.traced),
    "startup": lambda root, answer, args: child_startup(root, answer),
    "profile": lambda root, answer, args: child_profile(root, answer),
}


def child_main(args):
    answer = {}
    CHILDREN[args.child](args.project, answer, args)
    with open(args.answer, "w", encoding="utf-8") as out:
        json.dump(answer, out)


# --- the benchmark -------------------------------------------------------------------------------


def timed(argv, env, cwd, timeout=1200):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    return time.perf_counter() - start, done


def cli_preview(root, env):
    argv = [
        sys.executable,
        "-m",
        "kestrovan",
        "preview",
        *node_ids(),
        "--project-dir",
        root,
        "--target-dir",
        os.path.join(root, "target"),
        "--dialect",
        "postgres",
        "--version",
        "1.8",
        "--no-recompile",
    ]
    wall, done = timed(argv, env, root)
    lines = done.stdout.strip().splitlines()
    answer = json.loads(lines[-1]) if lines else None
    if (
        done.returncode != 0
        or not answer
        or not answer["success"]
        or any(form["preview"] is None or form["errors"] for form in answer["stdout"])
    ):
        raise SystemExit(f"preview failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return wall


def import_time(code, env, cwd, repeats):
    walls = []
    for _ in range(repeats):
        wall, done = timed([sys.executable, "-c", code], env, cwd)
        if done.returncode != 0:
            raise SystemExit(f"python -c {code!r} failed:\n{done.stderr}")
        walls.append(wall)
    return statistics.median(walls)


def machine_facts():
    model = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    nproc = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    import dbt.version

    return {
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": nproc,
        "cpu_model": model,
        "python": platform.python_version(),
        "dbt_core": dbt.version.__version__,
        "kernel": platform.release(),
        "load_average_1_5_15": [round(x, 2) for x in os.getloadavg()],
    }


def median_of(runs, key):
    return statistics.median(run[key] for run in runs)


def report(figures):
    m = figures["machine"]
    out = [
        f"machine: nproc {m['nproc']}, {m['cpu_model']}, Python {m['python']}, "
        f"dbt-core {m['dbt_core']}, {m['postgres']}",
        f"date: {m['date']}; load average (1, 5, 15 min) at the start "
        f"{m['load_average_1_5_15']}, at the end {figures['load_average_end']}",
        f"data: {figures['rows']} orders, {figures['rows'] // 10} customers; "
        f"max_parallel_workers_per_gather={figures['pg_parallel_workers']}",
        "",
        "warehouse time per preview query (psycopg2, median of 3):",
    ]
    for name, seconds in figures["warehouse_s"].items():
        out.append(f"  {name:28s} {seconds:6.3f} s")
    out.append(f"  {'sum':28s} {sum(figures['warehouse_s'].values()):6.3f} s")
    s, p, c = figures["sequential"], figures["pool_inprocess"], figures["cli_pool_s"]
    out += [
        "",
        f"medians of {figures['repeats']} runs:",
        f"  pool, whole command (python -m kestrovan preview, 8 ids)   "
        f"{statistics.median(c):7.2f} s"
        f"   runs {', '.join(f'{x:.2f}' for x in c)}",
        f"  sequential, whole process (import + build + 8 calls)       "
        f"{median_of(s, 'wall_s'):7.2f} s   runs {', '.join(f'{r["wall_s"]:.2f}' for r in s)}",
        f"    of which import {median_of(s, 'import_s'):.2f} s, project build "
        f"{median_of(s, 'build_s'):.2f} s, loop {median_of(s, 'loop_s'):.2f} s",
        "    per call (median run): "
        + ", ".join(f"{x:.2f}" for x in figures["sequential_calls_s"]),
        f"  pool driver alone, in-process (query_preview_parallel)      "
        f"{median_of(p, 'pool_s'):7.2f} s   runs {', '.join(f'{r["pool_s"]:.2f}' for r in p)}",
        f"    in a process whose import took {median_of(p, 'import_s'):.2f} s and build "
        f"{median_of(p, 'build_s'):.2f} s; whole process {median_of(p, 'wall_s'):.2f} s",
        "",
        f"ratio, whole command / whole sequential process: {figures['ratio_whole']:.2f}",
        f"ratio, pool driver / sequential loop:            {figures['ratio_work']:.2f}",
        f"target (at most {TARGET_RATIO} of sequential): "
        f"{'met' if figures['ratio_whole'] <= TARGET_RATIO else 'missed'} (whole command)",
    ]
    st = figures["startup"]
    out += [
        "",
        "worker start-up:",
        f"  python -c pass                                    {st['python_bare_s']:.2f} s",
        f"  python -c 'import kestrovan.cli.preview.query'    {st['import_kestrovan_s']:.2f} s",
        f"  ... plus dbt.cli.main and dbt.adapters.postgres   {st['import_with_dbt_s']:.2f} s",
        f"  project pickle: {st['pickle_bytes']} bytes, dumps {st['pickle_dumps_s'] * 1e3:.1f} ms, "
        f"loads {st['pickle_loads_s'] * 1e3:.1f} ms",
        f"  pool of 4 spawned workers, trivial tasks, no shared object: wall "
        f"{st['pool_bare_wall_s']:.2f} s, last worker ready after "
        f"{st['pool_bare_last_ready_s']:.2f} s",
        f"  pool of 4 spawned workers, trivial tasks, project shared: wall "
        f"{st['pool_trivial_wall_s']:.2f} s, "
        f"last worker ready after {st['pool_trivial_last_ready_s']:.2f} s",
        f"  pool of 4 spawned workers importing dbt: wall {st['pool_import_dbt_wall_s']:.2f} s, "
        f"dbt import in a worker {statistics.median(st['worker_import_dbt_s']):.2f} s (median)",
        f"  first preview of a process minus a later one (sequential runs): "
        f"{figures['first_call_extra_s']:.2f} s",
    ]
    tr = figures.get("traced")
    if tr:
        out += ["", "traced pool run (per worker; seconds after the driver was called):"]
        for pid, calls in tr["workers"].items():
            out.append(
                f"  worker {pid}: "
                + "; ".join(
                    f"{c['model']} {c['from']:.2f}-{c['to']:.2f}"
                    + (f" (dbt import {c['import_dbt']:.2f})" if c["import_dbt"] else "")
                    for c in calls
                )
            )
        out.append(
            f"  first task started after {tr['first_start_s']:.2f} s (server start, fork "
            f"and project), every worker ready after {tr['all_ready_s']:.2f} s, last task "
            f"ended after {tr['last_end_s']:.2f} s, the driver returned after "
            f"{tr['pool_s']:.2f} s (workers shut down)"
        )
        if tr["partial_parse_refused"]:
            out.append(f"  dbt refused partial parsing in {tr['partial_parse_refused']} call(s)")
        out.append(
            f"  first calls of a worker: median {tr['first_call_s']:.2f} s "
            f"(of which dbt import {tr['import_dbt_s']:.2f} s); later calls median "
            f"{tr['later_call_s']:.2f} s"
        )
    pr = figures.get("profile")
    if pr:
        first, later = pr["first"], pr["later"]
        out += [
            "",
            f"one process under cProfile: dbt import {pr['import_dbt_s']:.2f} s, then "
            f"first preview {first['wall_s']:.2f} s, a later one {later['wall_s']:.2f} s:",
        ]
        for label in first["parts_s"]:
            out.append(
                f"  {label:48s} first {first['parts_s'][label]:6.3f} s   "
                f"later {later['parts_s'][label]:6.3f} s"
            )
    return "\n".join(out)


def summarise_trace(answer):
    start = answer["pool_start_epoch"]
    workers, firsts, imports, laters = {}, [], [], []
    for call in sorted(answer["calls"], key=lambda c: c["start"]):
        workers.setdefault(str(call["pid"]), []).append(
            {
                "model": call["node"].rsplit(".", 1)[-1],
                "from": call["start"] - start,
                "to": call["end"] - start,
                "import_dbt": call["import_dbt"],
            }
        )
        (firsts if call["first"] else laters).append(call["end"] - call["start"])
        if call["first"]:
            imports.append(call["import_dbt"])
    firsts_by_worker = {}
    for call in answer["calls"]:
        pid = call["pid"]
        firsts_by_worker[pid] = min(firsts_by_worker.get(pid, call["start"]), call["start"])
    return {
        "workers": workers,
        "first_start_s": min(c["start"] for c in answer["calls"]) - start,
        # Every worker is ready: the last of the workers' first previews starts.
        "all_ready_s": max(firsts_by_worker.values()) - start,
        "last_end_s": max(c["end"] for c in answer["calls"]) - start,
        "pool_s": answer["pool_s"],
        "first_call_s": statistics.median(firsts),
        "import_dbt_s": statistics.median(imports),
        "later_call_s": statistics.median(laters) if laters else float("nan"),
        "partial_parse_refused": sum(c["partial_parse_refused"] for c in answer["calls"]),
    }


def run_benchmark(args, facts, root, figures):
    import psycopg2

    with psycopg2.connect(**facts) as conn, conn.cursor() as cursor:
        cursor.execute("select version()")
        postgres_version = cursor.fetchone()[0].split(" on ")[0]
    conn.close()

    print(f"loading {args.rows} rows ...", file=sys.stderr)
    load_tables(facts, args.rows)
    write_project(root)
    env = child_env(facts)
    print("dbt run ...", file=sys.stderr)
    dbt_run(root, env)
    figures["machine"] = {**machine_facts(), "postgres": postgres_version}
    figures["warehouse_s"] = warehouse_times(root, facts, 3)
    figures["command"] = (
        f"python -m kestrovan preview {' '.join(node_ids())} --project-dir P "
        "--target-dir P/target --dialect postgres --version 1.8 --no-recompile"
    )

    # One unreported round warms the server's buffers, the file cache and dbt's partial-parse
    # state; then the runs alternate so that drift hits both sides alike.
    print("warm-up ...", file=sys.stderr)
    cli_preview(root, env)
    run_child("sequential", root, env)
    cli_walls, sequential, pooled = [], [], []
    for i in range(args.repeats):
        print(f"round {i + 1}/{args.repeats} ...", file=sys.stderr)
        cli_walls.append(cli_preview(root, env))
        wall, answer = run_child("sequential", root, env)
        sequential.append({**answer, "wall_s": wall})
        wall, answer = run_child("pool", root, env)
        pooled.append({**answer, "wall_s": wall})
    figures.update(cli_pool_s=cli_walls, sequential=sequential, pool_inprocess=pooled)
    middle = sorted(sequential, key=lambda r: r["wall_s"])[len(sequential) // 2]
    figures["sequential_calls_s"] = middle["calls_s"]
    figures["ratio_whole"] = statistics.median(cli_walls) / median_of(sequential, "wall_s")
    figures["ratio_work"] = median_of(pooled, "pool_s") / median_of(sequential, "loop_s")
    figures["first_call_extra_s"] = statistics.median(
        r["calls_s"][0] - statistics.median(r["calls_s"][1:]) for r in sequential
    )

    print("start-up ...", file=sys.stderr)
    _, startup = run_child("startup", root, env)
    startup["python_bare_s"] = import_time("pass", env, root, args.repeats)
    startup["import_kestrovan_s"] = import_time(
        "import kestrovan.cli.preview.query", env, root, args.repeats
    )
    startup["import_with_dbt_s"] = import_time(
        "import kestrovan.cli.preview.query, dbt.cli.main, dbt.adapters.postgres",
        env,
        root,
        args.repeats,
    )
    figures["startup"] = startup

    if not args.no_profile:
        print("traced pool run and profile ...", file=sys.stderr)
        _, answer = run_child("pool", root, env, ["--traced"])
        figures["traced"] = summarise_trace(answer)
        _, figures["profile"] = run_child("profile", root, env)

    figures["load_average_end"] = [round(x, 2) for x in os.getloadavg()]
    print(report(figures))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(figures, out, indent=2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--rows", type=int, default=200_000, help="orders rows (customers: 1/10)")
    parser.add_argument(
        "--pg-parallel-workers",
        type=int,
        default=0,
        help="the server's max_parallel_workers_per_gather (default 0)",
    )
    parser.add_argument(
        "--no-profile",
        action="store_true",
        help="skip the traced pool run and the cProfile of one call",
    )
    parser.add_argument("--keep", action="store_true", help="keep the temporary project folder")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    parser.add_argument("--project", help=argparse.SUPPRESS)
    parser.add_argument("--answer", help=argparse.SUPPRESS)
    parser.add_argument("--traced", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child_main(args)

    from tests.postgres_server import PgUnavailable, pg_server

    work = tempfile.mkdtemp(prefix="kestrovan-bench-")
    root = os.path.join(work, PROJECT_NAME)
    figures = {
        "rows": args.rows,
        "repeats": args.repeats,
        "pg_parallel_workers": args.pg_parallel_workers,
    }
    # One core per query unless asked otherwise: intra-query workers would let the sequential
    # baseline use the cores that the pool's concurrent queries compete for.
    settings = {"max_parallel_workers_per_gather": str(args.pg_parallel_workers)}
    try:
        with pg_server(ROLE, DATABASE, settings) as facts:
            run_benchmark(args, facts, root, figures)
    except PgUnavailable as e:
        raise SystemExit(str(e)) from None
    finally:
        if args.keep:
            print(f"project kept in {root}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
