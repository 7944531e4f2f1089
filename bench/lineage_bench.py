#!/usr/bin/env python3
"""Column-lineage benchmark: kestrovan against sqlglot on a large generated dbt project (DuckDB).

Builds the project (or reuses it), runs dbt seed, dbt run and dbt docs generate, then measures

  (a) `python -m kestrovan lineage <a model in the middle of the graph>` with default depths,
  (b) kestrovan.cli.lineage.lineage.get_lineage over every model, in-process,
  (c) sqlglot alone parsing, qualifying and optimising every model's compiled SQL with the rules
      kestrovan uses (the floor for (b)),
  (d) sqlglot.lineage.lineage for every output column of every model,

each in a fresh child process, and prints a table. With --breakdown it also times the library
calls inside (b) and runs (b) in two variants that show what its two largest costs amount to.
Run it with the venv's Python:

    .venv/bin/python bench/lineage_bench.py [--models 1000] [--work-dir /tmp/kestrovan-bench]
                                           [--reuse] [--breakdown]

A single measurement runs in this process with --measure NAME --project DIR --out FILE (what the
child processes do; handy under cProfile).
"""

from __future__ import annotations

import argparse
import functools
import hashlib
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from datetime import UTC, datetime
from pathlib import Path

HERE = Path(__file__).resolve().parent
VENV_BIN = Path(sys.executable).parent
DIALECT = "duckdb"
PROJECT_NAME = "bench"
TARGET_RATIO_FLOOR = 1.15  # (b) in one process at most this many times (c)
TARGET_SPEEDUP = 5.0  # (b) at least this many times faster than (d)


# --- child processes ------------------------------------------------------------------------------


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    env["DBT_SEND_ANONYMOUS_USAGE_STATS"] = "false"
    env["DO_NOT_TRACK"] = "1"
    # A dbt that kestrovan might start as a child process is the venv's own.
    env["PATH"] = f"{VENV_BIN}{os.pathsep}{env.get('PATH', '')}"
    return env


def run_child(cmd: list[str], cwd: Path, log: Path) -> dict:
    """Runs cmd to completion; wall time and the child's own peak RSS (wait4, not the maximum over
    every child this process ever had)."""
    with open(log, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, env=child_env(), stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return {
        "seconds": seconds,
        "peak_rss_mb": usage.ru_maxrss / 1024,
        "returncode": proc.returncode,
        "log": str(log),
    }


def fail(step: str, result: dict) -> None:
    tail = Path(result["log"]).read_text(errors="replace").splitlines()[-30:]
    sys.exit(
        f"{step} failed (exit {result['returncode']}); end of {result['log']}:\n" + "\n".join(tail)
    )


# --- the project ----------------------------------------------------------------------------------


def prepare_project(
    work: Path, models: int, seed: int, reuse: bool, threads: int
) -> tuple[Path, dict]:
    project = work / "project"
    marker = work / "project.json"
    wanted = {"models": models, "seed": seed}
    target = project / "target"
    if (
        reuse
        and marker.exists()
        and json.loads(marker.read_text()).get("project") == wanted
        and (target / "manifest.json").exists()
        and (target / "catalog.json").exists()
    ):
        print(f"reusing {project}")
        return project, json.loads(marker.read_text()).get("dbt", {})
    work.mkdir(parents=True, exist_ok=True)
    marker.unlink(missing_ok=True)
    sys.path.insert(0, str(HERE))
    import generate_project

    start = time.perf_counter()
    generate_project.write_project(project, models, seed)
    timings = {"generate": {"seconds": time.perf_counter() - start}}
    print(f"generated {models} models in {project} ({timings['generate']['seconds']:.1f} s)")
    dbt = str(VENV_BIN / "dbt")
    common = ["--project-dir", str(project), "--profiles-dir", str(project)]
    for step, args in (
        ("seed", ["seed"]),
        ("run", ["run", "--threads", str(threads)]),
        ("docs generate", ["docs", "generate", "--threads", str(threads)]),
    ):
        result = run_child(
            [dbt, *args, *common], project, work / f"dbt-{step.replace(' ', '-')}.log"
        )
        if result["returncode"] != 0:
            fail(f"dbt {step}", result)
        timings[step] = result
        print(f"dbt {step}: {result['seconds']:.1f} s")
    marker.write_text(json.dumps({"project": wanted, "dbt": timings}, indent=2))
    return project, timings


def model_ids(manifest: dict) -> list[str]:
    return sorted(k for k, v in manifest["nodes"].items() if v["resource_type"] == "model")


def middle_model(manifest: dict) -> str:
    """A model halfway down the longest chain, with the most parents and children among those."""
    models = set(model_ids(manifest))
    parents = {m: [p for p in manifest["parent_map"].get(m, []) if p in models] for m in models}
    children = {m: [c for c in manifest["child_map"].get(m, []) if c in models] for m in models}
    depth: dict[str, int] = {}

    def depth_of(node: str) -> int:
        if node not in depth:
            depth[node] = 1 + max((depth_of(p) for p in parents[node]), default=0)
        return depth[node]

    for m in sorted(models):
        depth_of(m)
    middle = (max(depth.values()) + 1) // 2
    candidates = [m for m in models if depth[m] == middle and parents[m] and children[m]] or sorted(
        models
    )
    return max(sorted(candidates), key=lambda m: len(parents[m]) + len(children[m]))


# --- measurements run inside a child process ------------------------------------------------------


def memory_mb() -> dict[str, float]:
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(("VmRSS:", "VmHWM:")):
                name, value, _ = line.split()
                fields[name.rstrip(":")] = int(value) / 1024
    return fields


def load_artifacts(project: Path) -> tuple[dict, dict]:
    target = project / "target"
    return (
        json.loads((target / "manifest.json").read_text()),
        json.loads((target / "catalog.json").read_text()),
    )


def catalog_schema(catalog: dict) -> dict:
    """{database: {schema: {table: {column: type}}}}, keyed like the relation names in the compiled
    SQL ("bench"."main"."stg_orders"); names and types lower-cased as kestrovan reads them."""
    schema: dict = {}
    for section in ("nodes", "sources"):
        for entry in catalog[section].values():
            meta = entry["metadata"]
            table = schema.setdefault(meta["database"], {}).setdefault(meta["schema"], {})
            table[meta["name"]] = {
                name.lower(): column["type"].lower() for name, column in entry["columns"].items()
            }
    return schema


def compiled_models(project: Path, manifest: dict) -> list[tuple[str, Path]]:
    base = project / "target" / "compiled" / PROJECT_NAME
    return [
        (uid, base / manifest["nodes"][uid]["original_file_path"]) for uid in model_ids(manifest)
    ]


def links_digest(column_graph: dict) -> str:
    """A short digest of the column links, to show that two runs gave the same lineage."""
    links = sorted(
        (link["source"], link["target"], sorted(link.get("ntype", [])))
        for link in column_graph["links"]
    )
    return hashlib.sha1(json.dumps(links).encode()).hexdigest()[:12]


def merge_graphs_in_place() -> None:
    """Shows what get_lineage would cost if each model's graph were added to the whole in place
    instead of through networkx.compose, which copies the whole graph every time. The graph it
    composes into is its own, so the lineage is the same (links_digest shows it)."""
    import networkx

    def compose_in_place(whole, part):
        whole.update(part)
        return whole

    networkx.compose = compose_in_place


def status_mb(pid: int, key: str) -> float | None:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return float(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def descendants(pid: int) -> list[int]:
    out: list[int] = []
    todo = [pid]
    while todo:
        current = todo.pop()
        try:
            tasks = list(Path(f"/proc/{current}/task").iterdir())
        except OSError:
            continue
        for task in tasks:
            try:
                children = [int(c) for c in (task / "children").read_text().split()]
            except OSError:
                continue
            out += children
            todo += children
    return out


class TreeMemory:
    """Samples the peak RSS (VmHWM) of every process below this one while it runs, so that the
    memory of worker processes counts too: the sum of each process's own peak."""

    def __init__(self, active: bool, interval: float = 0.25) -> None:
        import threading

        self.peaks: dict[int, float] = {}
        self.interval = interval
        self.stop = threading.Event()
        # Without workers nothing is sampled: the sampling thread would take the GIL from the
        # work measured.
        self.thread = threading.Thread(target=self.run, daemon=True) if active else None

    def run(self) -> None:
        while not self.stop.wait(self.interval):
            for pid in descendants(os.getpid()):
                peak = status_mb(pid, "VmHWM")
                if peak is not None:
                    self.peaks[pid] = max(self.peaks.get(pid, 0.0), peak)

    def __enter__(self) -> TreeMemory:
        if self.thread:
            self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop.set()
        if self.thread:
            self.thread.join()

    def children_mb(self) -> float:
        return sum(self.peaks.values())


def answer_digest(answer: tuple) -> str:
    """Digest of the whole answer, byte for byte as the lineage command would print it."""
    column_graph, table_graph, errors, paths = answer
    text = json.dumps([column_graph, table_graph, [e.to_dict() for e in errors], paths])
    return hashlib.sha1(text.encode()).hexdigest()[:12]


def _noting_analyse_model(shared, k, sql):
    """kestrovan's per-model worker, noting when this worker process started its first model (in
    the file $KVBENCH_READY_LOG): the moment the worker was ready."""
    from kestrovan.cli.lineage import lineage

    if not getattr(_noting_analyse_model, "noted", False):
        _noting_analyse_model.noted = True
        with open(os.environ["KVBENCH_READY_LOG"], "a", encoding="utf-8") as log:
            log.write(f"{os.getpid()} {time.time()}\n")
    return lineage._analyse_model(shared, k, sql)


def workers_ready(log: Path, called: float) -> dict:
    """From the call of get_lineage until the first and the last worker started its first model."""
    starts = [float(line.split()[1]) for line in log.read_text().splitlines()]
    return {
        "workers_ready_first_s": min(starts) - called,
        "workers_ready_all_s": max(starts) - called,
        "workers_started": len(starts),
    }


def measure_kestrovan(
    project: Path, recompile: bool = True, merge_in_place: bool = False, workers: int = 1
) -> dict:
    os.environ["KESTROVAN_LINEAGE_WORKERS"] = str(workers)
    ready_log = None
    if workers > 1:
        # get_lineage hands the pool its worker by name, so the workers run this wrapper.
        import tempfile

        from kestrovan.cli.lineage import lineage

        ready_log = Path(tempfile.mkdtemp(prefix="kvbench-ready-")) / "ready.log"
        ready_log.touch()
        os.environ["KVBENCH_READY_LOG"] = str(ready_log)
        lineage._analyse_model = _noting_analyse_model
    start = time.perf_counter()
    from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
    from kestrovan.cli.lineage.lineage import get_lineage
    from kestrovan.cli.project import DBTProject

    if merge_in_place:
        merge_graphs_in_place()
    imported = time.perf_counter()
    proj = DBTProject(
        dbt_root_path=str(project),
        dialect=DBTDialect.DUCKDB,
        version=DBTVersion.v1_8,
        manifest_req=True,
        catalog_req=True,
    )
    loaded = time.perf_counter()
    before = memory_mb()
    called = time.time()
    with TreeMemory(workers > 1) as tree:
        answer = get_lineage(proj, recompile_if_necessary=recompile)
    done = time.perf_counter()
    ready = workers_ready(ready_log, called) if ready_log else {}
    column_graph, table_graph, errors, _ = answer
    kinds: dict[str, int] = {}
    for error in errors:
        kind = str(getattr(error, "type", type(error).__name__))
        kinds[kind] = kinds.get(kind, 0) + 1
    return {
        "seconds": done - loaded,
        "import_seconds": imported - start,
        "load_seconds": loaded - imported,
        "rss_before_mb": before["VmRSS"],
        "peak_rss_mb": memory_mb()["VmHWM"],
        "workers": workers,
        "workers_peak_rss_mb": tree.children_mb(),
        "worker_processes": len(tree.peaks),
        **ready,
        "column_nodes": len(column_graph["nodes"]),
        "column_links": len(column_graph["links"]),
        "links_digest": links_digest(column_graph),
        "answer_digest": answer_digest(answer),
        "table_nodes": len(table_graph["nodes"]),
        "errors": len(errors),
        "error_kinds": kinds,
        "error_nodes": sorted({str(getattr(e, "node_id", "")) for e in errors})[:20],
    }


def measure_kestrovan_breakdown(project: Path) -> dict:
    """(b) again, with the library entry points that get_lineage calls wrapped in timers.

    get_lineage looks these up by attribute at call time, so replacing the attribute is enough. A
    call made while another timed call is running counts towards the outer one only; what no timer
    covers is kestrovan's own code and the small library calls it makes directly (tree walks,
    single graph edits)."""
    import gc

    import networkx
    import sqlglot
    import sqlglot.optimizer
    import sqlglot.optimizer.qualify
    import sqlglot.optimizer.scope
    from sqlglot import exp

    from kestrovan.cli.dbt.dialect import DBTDialect, DBTVersion
    from kestrovan.cli.lineage.lineage import get_lineage
    from kestrovan.cli.project import DBTProject

    totals: dict[str, float] = {}
    calls: dict[str, int] = {}
    active = [0]

    def timed(label: str, fn, materialise: bool = False):
        def wrapper(*args, **kwargs):
            if active[0]:
                result = fn(*args, **kwargs)
                return list(result) if materialise else result
            active[0] += 1
            start = time.perf_counter()
            try:
                result = fn(*args, **kwargs)
                return list(result) if materialise else result
            finally:
                totals[label] = totals.get(label, 0.0) + time.perf_counter() - start
                calls[label] = calls.get(label, 0) + 1
                active[0] -= 1

        return wrapper

    patches = [
        (networkx, "compose", "networkx.compose (adding each model's graph to the whole)", False),
        (networkx, "relabel_nodes", "networkx.relabel_nodes", False),
        (networkx, "node_link_data", "networkx.node_link_data", False),
        (
            networkx,
            "lexicographical_topological_sort",
            "networkx.lexicographical_topological_sort",
            True,
        ),
        (networkx, "find_cycle", "networkx.find_cycle", False),
        (networkx, "dfs_tree", "networkx.dfs_tree", False),
        (sqlglot, "maybe_parse", "sqlglot.maybe_parse (parse)", False),
        (sqlglot.optimizer.qualify, "qualify", "sqlglot qualify", False),
        (sqlglot.optimizer, "optimize", "sqlglot.optimizer.optimize (RULES)", False),
        (sqlglot.optimizer.scope, "traverse_scope", "sqlglot traverse_scope", False),
        (sqlglot.optimizer.scope, "build_scope", "sqlglot build_scope", False),
        (exp.Expression, "sql", "Expression.sql (render)", False),
        (exp.Expression, "__repr__", "Expression.__repr__", False),
        (exp.Expression, "transform", "Expression.transform", False),
    ]
    for owner, attr, label, materialise in patches:
        setattr(owner, attr, timed(label, getattr(owner, attr), materialise))

    gc_time = [0.0, 0.0]

    def on_gc(phase: str, _info: dict) -> None:
        if phase == "start":
            gc_time[1] = time.perf_counter()
        else:
            gc_time[0] += time.perf_counter() - gc_time[1]

    proj = DBTProject(
        dbt_root_path=str(project),
        dialect=DBTDialect.DUCKDB,
        version=DBTVersion.v1_8,
        manifest_req=True,
        catalog_req=True,
    )
    # Compiled SQL that is missing (seeds have none) makes kestrovan run dbt compile in-process.
    proj.dbt_compile = timed(
        "DBTProject.dbt_compile (dbt compile for nodes without compiled SQL)", proj.dbt_compile
    )
    gc.callbacks.append(on_gc)
    start = time.perf_counter()
    get_lineage(proj)
    total = time.perf_counter() - start
    gc.callbacks.remove(on_gc)
    parts = sorted(totals.items(), key=lambda item: -item[1])
    return {
        "seconds": total,
        "parts": [{"what": k, "seconds": v, "calls": calls[k]} for k, v in parts],
        "untimed_seconds": total - sum(totals.values()),
        "gc_seconds": gc_time[0],
    }


def measure_sqlglot_optimize(project: Path, per_model_schema: bool) -> dict:
    start = time.perf_counter()
    import sqlglot
    from sqlglot import exp
    from sqlglot.optimizer import optimize
    from sqlglot.optimizer.qualify import qualify
    from sqlglot.schema import MappingSchema

    from kestrovan.cli.lineage.parse import RULES

    rules = (qualify,) + tuple(RULES)
    imported = time.perf_counter()
    manifest, catalog = load_artifacts(project)
    nested = catalog_schema(catalog)
    models = compiled_models(project, manifest)
    shared = None if per_model_schema else MappingSchema(nested, dialect=DIALECT)
    loaded = time.perf_counter()
    before = memory_mb()
    failures: dict[str, str] = {}
    for uid, path in models:
        try:
            tree = sqlglot.maybe_parse(path.read_text(), dialect=DIALECT)
            if per_model_schema:
                # Only the relations the query reads, as a caller holding the full catalog would
                # pass.
                schema: dict = {}
                for table in tree.find_all(exp.Table):
                    known = nested.get(table.catalog, {}).get(table.db, {}).get(table.name)
                    if known is not None:
                        tables = schema.setdefault(table.catalog, {}).setdefault(table.db, {})
                        tables[table.name] = known
            else:
                schema = shared
            optimize(tree, schema=schema, dialect=DIALECT, rules=rules)
        except Exception as e:  # noqa: BLE001 - a failure is counted, the run goes on
            failures[uid] = f"{type(e).__name__}: {e}"[:200]
    done = time.perf_counter()
    return {
        "seconds": done - loaded,
        "import_seconds": imported - start,
        "load_seconds": loaded - imported,
        "rss_before_mb": before["VmRSS"],
        "peak_rss_mb": memory_mb()["VmHWM"],
        "models": len(models),
        "failures": len(failures),
        "failure_examples": dict(list(failures.items())[:5]),
    }


def measure_sqlglot_lineage(project: Path) -> dict:
    start = time.perf_counter()
    from sqlglot.lineage import lineage
    from sqlglot.schema import MappingSchema

    imported = time.perf_counter()
    manifest, catalog = load_artifacts(project)
    schema = MappingSchema(catalog_schema(catalog), dialect=DIALECT)
    jobs = []
    for uid, path in compiled_models(project, manifest):
        entry = catalog["nodes"].get(uid)
        if entry is not None:
            jobs.append((uid, path, [name.lower() for name in entry["columns"]]))
    loaded = time.perf_counter()
    before = memory_mb()
    columns = 0
    failures: dict[str, str] = {}
    for uid, path, names in jobs:
        sql = path.read_text()
        for name in names:
            columns += 1
            try:
                lineage(name, sql, schema=schema, dialect=DIALECT)
            except Exception as e:  # noqa: BLE001 - a failure is counted, the run goes on
                failures[f"{uid}.{name}"] = f"{type(e).__name__}: {e}"[:200]
    done = time.perf_counter()
    return {
        "seconds": done - loaded,
        "import_seconds": imported - start,
        "load_seconds": loaded - imported,
        "rss_before_mb": before["VmRSS"],
        "peak_rss_mb": memory_mb()["VmHWM"],
        "models": len(jobs),
        "columns": columns,
        "failures": len(failures),
        "failure_examples": dict(list(failures.items())[:5]),
    }


MEASURES = {
    "kestrovan": lambda project: measure_kestrovan(project),
    **{
        f"kestrovan-workers-{n}": functools.partial(measure_kestrovan, workers=n)
        for n in range(2, 65)
    },
    "kestrovan-breakdown": lambda project: measure_kestrovan_breakdown(project),
    "kestrovan-breakdown-merge-in-place": lambda project: (
        merge_graphs_in_place(),
        measure_kestrovan_breakdown(project),
    )[1],
    "kestrovan-no-recompile": lambda project: measure_kestrovan(project, recompile=False),
    "kestrovan-merge-in-place-no-recompile": lambda project: measure_kestrovan(
        project, recompile=False, merge_in_place=True
    ),
    "sqlglot-optimize": lambda project: measure_sqlglot_optimize(project, per_model_schema=False),
    "sqlglot-optimize-per-model-schema": lambda project: measure_sqlglot_optimize(project, True),
    "sqlglot-lineage": lambda project: measure_sqlglot_lineage(project),
}


def measure_in_child(name: str, project: Path, work: Path) -> dict:
    out = work / f"measure-{name}.json"
    out.unlink(missing_ok=True)
    cmd = [
        sys.executable,
        str(Path(__file__).resolve()),
        "--measure",
        name,
        "--project",
        str(project),
        "--out",
        str(out),
    ]
    result = run_child(cmd, project, work / f"measure-{name}.log")
    if result["returncode"] != 0 or not out.exists():
        fail(f"measurement {name}", result)
    figures = json.loads(out.read_text())
    figures["process_seconds"] = result["seconds"]
    figures["process_peak_rss_mb"] = result["peak_rss_mb"]
    return figures


def measure_cli(project: Path, work: Path, node_id: str, repeat: int) -> dict:
    cmd = [
        sys.executable,
        "-m",
        "kestrovan",
        "lineage",
        node_id,
        "--project-dir",
        str(project),
        "--target-dir",
        str(project / "target"),
        "--dialect",
        DIALECT,
        "--version",
        "1.8",
    ]
    runs = []
    for i in range(repeat):
        log = work / f"cli-lineage-{i}.json"
        result = run_child(cmd, project, log)
        if result["returncode"] != 0:
            fail("kestrovan lineage", result)
        runs.append(result)
    answer = json.loads(Path(runs[-1]["log"]).read_text())
    stdout = answer.get("stdout") or {}
    return {
        "node_id": node_id,
        "seconds": statistics.median(r["seconds"] for r in runs),
        "all_seconds": [r["seconds"] for r in runs],
        "peak_rss_mb": max(r["peak_rss_mb"] for r in runs),
        "success": answer.get("success"),
        "column_links": len(stdout.get("lineage", {}).get("links", [])),
        "tables": len(stdout.get("table_lineage", {}).get("nodes", [])),
        "errors": len(stdout.get("errors", [])),
        "command": " ".join(cmd),
    }


def measure_startup(project: Path, work: Path, repeat: int) -> dict:
    """What an editor feels at start: `kestrovan --version`, against importing the SQL library and
    dbt's command line in a bare interpreter (the medians of `repeat` runs each)."""
    commands = {
        "version": [sys.executable, "-m", "kestrovan", "--version"],
        "imports": [sys.executable, "-c", "import sqlglot, dbt.cli.main"],
    }
    figures = {}
    for name, cmd in commands.items():
        runs = []
        for i in range(repeat):
            result = run_child(cmd, project, work / f"startup-{name}-{i}.log")
            if result["returncode"] != 0:
                fail(" ".join(cmd), result)
            runs.append(result["seconds"])
        figures[name] = {
            "seconds": statistics.median(runs),
            "all_seconds": runs,
            "command": " ".join(cmd),
        }
    return figures


def startup_report(results: dict) -> str:
    a, e = results["a"], results["startup"]
    base = e["imports"]["seconds"]
    version, one_model = e["version"]["seconds"], a["seconds"]
    return "\n".join(
        [
            "| start-up | wall s | x imports | target |",
            "|---|---:|---:|---|",
            f'| `python -c "import sqlglot, dbt.cli.main"` | {base:.2f} | 1.00 | |',
            f"| `kestrovan --version` | {version:.2f} | {version / base:.2f} | <= 0.1: "
            f"{'met' if version / base <= 0.1 else 'missed'} |",
            f"| (a) one-model lineage | {one_model:.2f} | {one_model / base:.2f} | <= 0.4: "
            f"{'met' if one_model / base <= 0.4 else 'missed'} |",
        ]
    )


# --- report ---------------------------------------------------------------------------------------


def machine() -> dict:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = {}
    for package in ("sqlglot", "dbt-core", "dbt-duckdb", "duckdb", "kestrovan"):
        try:
            from importlib.metadata import version

            versions[package] = version(package)
        except Exception:  # noqa: BLE001
            versions[package] = "?"
    return {
        "nproc": os.cpu_count(),
        "cpu": cpu,
        "python": platform.python_version(),
        "load_average_at_start": os.getloadavg(),
        "date": datetime.now(UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "versions": versions,
    }


def workers_report(results: dict) -> str:
    c, d = results["c"], results["d"]
    lines = [
        "| (b) get_lineage, every model | wall s | x (c) | (d)/(b) | peak RSS MB, main | "
        "peak RSS MB, all processes | workers ready s (first, all) | links digest | "
        "answer digest |",
        "|---|---:|---:|---:|---:|---:|---|---|---|",
    ]
    for run in results["b_workers"]:
        total = run["peak_rss_mb"] + run["workers_peak_rss_mb"]
        label = "one process" if run["workers"] == 1 else f"{run['workers']} workers"
        ready = (
            f"{run['workers_ready_first_s']:.2f}, {run['workers_ready_all_s']:.2f}"
            if "workers_ready_all_s" in run
            else ""
        )
        lines.append(
            f"| {label} | {run['seconds']:.2f} | {run['seconds'] / c['seconds']:.2f} | "
            f"{d['seconds'] / run['seconds']:.1f}x | {run['peak_rss_mb']:.0f} | "
            f"{total:.0f} | {ready} | {run['links_digest']} | {run['answer_digest']} |"
        )
    return "\n".join(lines)


def report(results: dict) -> str:
    a, b, c, c2, d = (results[k] for k in ("a", "b", "c", "c_per_model_schema", "d"))
    rows = [
        (
            "(a) `kestrovan lineage` one model, CLI",
            a["seconds"],
            a["peak_rss_mb"],
            f"{a['node_id']}: {a['column_links']} column links, {a['errors']} errors; "
            "whole process",
        ),
        (
            "(b) get_lineage, every model",
            b["seconds"],
            b["peak_rss_mb"],
            f"{b['column_nodes']} columns, {b['column_links']} links, {b['errors']} error records; "
            f"DBTProject load {b['load_seconds']:.2f} s not included",
        ),
        (
            "(c) sqlglot parse + optimize, shared schema",
            c["seconds"],
            c["peak_rss_mb"],
            f"{c['models']} models, {c['failures']} failures",
        ),
        (
            "(c') same, per-model schema dict",
            c2["seconds"],
            c2["peak_rss_mb"],
            f"{c2['models']} models, {c2['failures']} failures",
        ),
        (
            "(d) sqlglot.lineage per output column",
            d["seconds"],
            d["peak_rss_mb"],
            f"{d['columns']} columns of {d['models']} models, {d['failures']} failures",
        ),
    ]
    lines = ["| measurement | wall s | peak RSS MB | notes |", "|---|---:|---:|---|"]
    lines += [f"| {name} | {sec:.2f} | {rss:.0f} | {notes} |" for name, sec, rss, notes in rows]
    ratio = b["seconds"] / c["seconds"]
    speedup = d["seconds"] / b["seconds"]
    lines += [
        "",
        f"(b)/(c) = {ratio:.2f} (target <= {TARGET_RATIO_FLOOR}): "
        f"{'met' if ratio <= TARGET_RATIO_FLOOR else 'missed'}",
        f"(b)/(c') = {b['seconds'] / c2['seconds']:.2f}",
        f"(d)/(b) = {speedup:.1f}x (target >= {TARGET_SPEEDUP}x): "
        f"{'met' if speedup >= TARGET_SPEEDUP else 'missed'}",
    ]
    return "\n".join(lines)


def breakdown_report(figures: dict) -> str:
    total = figures["seconds"]
    lines = [
        f"Where get_lineage spends its {total:.1f} s (timed run):",
        "",
        "| call | s | share | calls |",
        "|---|---:|---:|---:|",
    ]
    for part in figures["parts"]:
        lines.append(
            f"| {part['what']} | {part['seconds']:.1f} | {part['seconds'] / total:.0%} "
            f"| {part['calls']} |"
        )
    lines.append(
        f"| everything else (kestrovan's own code and direct library calls) | "
        f"{figures['untimed_seconds']:.1f} | {figures['untimed_seconds'] / total:.0%} | |"
    )
    lines += ["", f"Python's cyclic garbage collector ran for {figures['gc_seconds']:.1f} s of it."]
    return "\n".join(lines)


def variants_report(results: dict) -> str:
    b, c, d = results["b"], results["c"], results["d"]
    lines = [
        "| get_lineage variant | wall s | peak RSS MB | (b)/(c) | (d)/(b) | same links as (b) |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for label, key in (
        ("as shipped (b)", "b"),
        ("recompile_if_necessary=False", "b_no_recompile"),
        ("that, and networkx.compose replaced by an in-place update", "b_merge_in_place"),
    ):
        v = results[key]
        same = "yes" if v["links_digest"] == b["links_digest"] else "no"
        lines.append(
            f"| {label} | {v['seconds']:.1f} | {v['peak_rss_mb']:.0f} | "
            f"{v['seconds'] / c['seconds']:.2f} | {d['seconds'] / v['seconds']:.1f}x | "
            f"{same} |"
        )
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--models", type=int, default=1000, help="models in the project (default 1000)"
    )
    parser.add_argument("--seed", type=int, default=7, help="generator seed (default 7)")
    parser.add_argument("--work-dir", type=Path, default=Path("/tmp/kestrovan-bench"))
    parser.add_argument(
        "--reuse",
        action="store_true",
        help="reuse the project built by an earlier run with the same --models/--seed",
    )
    parser.add_argument("--threads", type=int, default=8, help="dbt threads (default 8)")
    parser.add_argument(
        "--cli-repeat", type=int, default=3, help="runs of (a); the median is reported"
    )
    parser.add_argument(
        "--breakdown",
        action="store_true",
        help="also time the library calls inside (b) and run (b) without dbt "
        "compile and with graphs merged in place",
    )
    parser.add_argument(
        "--workers",
        default="1,2,8",
        help="worker counts for (b), comma-separated; 1 is one process (default 1,2,8)",
    )
    parser.add_argument("--measure", choices=sorted(MEASURES), help=argparse.SUPPRESS)
    parser.add_argument("--project", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--out", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.measure:
        figures = MEASURES[args.measure](args.project)
        args.out.write_text(json.dumps(figures, indent=2))
        if args.measure.startswith("kestrovan-breakdown"):
            print(breakdown_report(figures))
        return 0

    if not (VENV_BIN / "dbt").exists():
        sys.exit(f"no dbt next to {sys.executable}; run this with the venv's Python")
    work = args.work_dir.resolve()
    started = time.perf_counter()
    project, dbt_timings = prepare_project(work, args.models, args.seed, args.reuse, args.threads)
    manifest, _ = load_artifacts(project)
    results = {
        "machine": machine(),
        "models": args.models,
        "seed": args.seed,
        "project": str(project),
        "dbt": dbt_timings,
    }
    print("(a) kestrovan lineage, one model ...", flush=True)
    results["a"] = measure_cli(project, work, middle_model(manifest), args.cli_repeat)
    print("(e) start-up ...", flush=True)
    results["startup"] = measure_startup(project, work, args.cli_repeat)
    results["b_workers"] = []
    for count in (int(n) for n in args.workers.split(",")):
        print(f"(b) get_lineage, every model, {count} worker(s) ...", flush=True)
        name = "kestrovan" if count == 1 else f"kestrovan-workers-{count}"
        results["b_workers"].append(measure_in_child(name, project, work))
    results["b"] = results["b_workers"][0]
    print("(c) sqlglot optimize ...", flush=True)
    results["c"] = measure_in_child("sqlglot-optimize", project, work)
    results["c_per_model_schema"] = measure_in_child(
        "sqlglot-optimize-per-model-schema", project, work
    )
    print("(d) sqlglot.lineage ...", flush=True)
    results["d"] = measure_in_child("sqlglot-lineage", project, work)
    if args.breakdown:
        print("(b) again, with timers ...", flush=True)
        results["b_breakdown"] = measure_in_child("kestrovan-breakdown", project, work)
        print("(b) without dbt compile for nodes lacking compiled SQL ...", flush=True)
        results["b_no_recompile"] = measure_in_child("kestrovan-no-recompile", project, work)
        print("(b) without dbt compile, graphs merged in place ...", flush=True)
        results["b_merge_in_place"] = measure_in_child(
            "kestrovan-merge-in-place-no-recompile", project, work
        )
    results["total_seconds"] = time.perf_counter() - started
    results["load_average_at_end"] = os.getloadavg()
    (work / "results.json").write_text(json.dumps(results, indent=2))

    m = results["machine"]
    print()
    print(
        f"{args.models} models; {m['nproc']} CPUs, {m['cpu']}; Python {m['python']}; "
        f"sqlglot {m['versions']['sqlglot']}, dbt-core {m['versions']['dbt-core']}; {m['date']}"
    )
    for step in ("seed", "run", "docs generate"):
        if step in dbt_timings:
            print(f"dbt {step}: {dbt_timings[step]['seconds']:.1f} s")
    print()
    print(report(results))
    print()
    print(workers_report(results))
    print()
    print(startup_report(results))
    if "b_breakdown" in results:
        print()
        print(breakdown_report(results["b_breakdown"]))
        print()
        print(variants_report(results))
    start_load = ", ".join(f"{x:.1f}" for x in m["load_average_at_start"])
    end_load = ", ".join(f"{x:.1f}" for x in results["load_average_at_end"])
    print(f"\nload average {start_load} at the start, {end_load} at the end")
    print(f"figures in {work / 'results.json'}; whole run {results['total_seconds']:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
