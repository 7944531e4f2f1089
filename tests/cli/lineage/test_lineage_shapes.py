"""Column lineage on shapes of real projects: union branches in parentheses (also as a package's
macro writes them), unnested lists, snapshots and ephemeral models; a lineage call leaves the
target directory as it was, and problem records show real relation names."""

import json
import shutil
from pathlib import Path

import pytest
from sqlglot.lineage import lineage as reference_lineage

from kestrovan.cli.lineage.lineage import get_lineage
from tests.cli.lineage.parse_projects import build_project, open_built
from tests.dbt_runs import starts_dbt
from tests.helpers import FIXTURES

P = "model.lineage_shapes."
EVENTS = P + "events."
CUSTOMERS = "source.lineage_shapes.raw.customers."


@pytest.fixture(scope="module")
@starts_dbt
def shapes_root(tmp_path_factory):
    """The lineage_shapes project (a local package, an ephemeral model, a snapshot), built once."""
    return build_project(FIXTURES / "lineage_shapes", tmp_path_factory.mktemp("shapes"))


@pytest.fixture(scope="module")
def whole(shapes_root):
    """Whole-project lineage of the built project."""
    return get_lineage(open_built(shapes_root), None)


def links_of(graph):
    return {(link["source"], link["target"]): set(link["ntype"]) for link in graph["links"]}


def into(links, model):
    """The links into one model's columns, with the model's name left out of their targets."""
    prefix = P + model + "."
    return {
        (source, target[len(prefix) :]): kinds
        for (source, target), kinds in links.items()
        if target.startswith(prefix)
    }


def compiled_sql(root, model):
    return (Path(root) / "target/compiled/lineage_shapes/models" / f"{model}.sql").read_text()


def reference_parents(root, model, column):
    """The SQL library's own per-column lineage: (table, column) of each leaf."""
    node = reference_lineage(column, compiled_sql(root, model), dialect="duckdb")
    return {
        (leaf.expression.name, leaf.name.rsplit(".", 1)[-1])
        for leaf in node.walk()
        if not leaf.downstream
    }


def parents_of(links, model, column):
    """(table, column) of each column that a model's column is linked from."""
    return {
        tuple(source.split(".")[-2:]) for source, target in into(links, model) if target == column
    }


@pytest.mark.parametrize(
    "model, plain",
    [
        pytest.param("union_paren", "union_plain", id="main-query"),
        pytest.param("union_macro", "union_plain", id="written-by-a-package-macro"),
        pytest.param("union_cte_paren", "union_cte_plain", id="cte-body"),
    ],
)
def test_union_branches_in_parentheses_give_the_edges_without_them(
    shapes_root, whole, model, plain
):
    links = links_of(whole[0])
    expected = into(links, plain)
    assert expected[(EVENTS + "amount", "v")] == {"as_is"}
    assert expected[(CUSTOMERS + "customer_id", "id")] == {"as_is"}
    assert into(links, model) == expected
    for column in ("id", "v"):
        assert parents_of(links, model, column) == reference_parents(shapes_root, model, column)
    assert not [e for e in whole[2] if e.node_id == P + model]


def test_an_unnested_list_reads_both_members(shapes_root, whole):
    links = links_of(whole[0])
    assert parents_of(links, "unnested", "p") == {("events", "amount"), ("events", "customer_id")}
    assert parents_of(links, "unnested", "p") == reference_parents(shapes_root, "unnested", "p")
    assert into(links, "unnested")[(EVENTS + "id", "id")] == {"as_is"}


def target_state(root):
    """Bytes and modification time of every file under the target directory."""
    target = Path(root) / "target"
    return {
        str(path.relative_to(target)): (path.read_bytes(), path.stat().st_mtime_ns)
        for path in sorted(target.rglob("*"))
        if path.is_file()
    }


def test_whole_project_lineage_leaves_the_target_directory_as_it_was(shapes_root, tmp_path):
    root = Path(shutil.copytree(shapes_root, tmp_path / "shapes", symlinks=True))
    project = open_built(root)
    before = target_state(root)
    col, _, errors, _ = get_lineage(project, None)
    assert target_state(root) == before
    # A snapshot has no compiled SQL: it is named as such, its columns still feed its readers.
    records = [(e.node_id, e.msg) for e in errors]
    assert (
        "snapshot.lineage_shapes.events_snapshot",
        "Compiled SQL not found for events_snapshot",
    ) in records
    links = links_of(col)
    assert links[
        ("snapshot.lineage_shapes.events_snapshot.amount", P + "from_snapshot.amount")
    ] == {"as_is"}


# Two CTEs that read each other; the model's relation is read without an alias of its own.
MUTUAL = (
    'with recursive r as (select id as a, 0 as n from "lineage_shapes"."main"."events"\n'
    "  union all select s.x as a, r.n + 1 as n from r join s on s.x = r.a where r.n < 2),\n"
    "s as (select distinct r.a as x from r)\n"
    "select r.a, s.x as c from r cross join s\n"
)


def test_records_show_real_relation_names(shapes_root, tmp_path, whole):
    # The recursive CTE that swaps its columns is a fixpoint: no record.
    assert not [e for e in whole[2] if e.node_id == P + "swapped"]
    assert into(links_of(whole[0]), "swapped") == {
        (EVENTS + "id", "a"): {"as_is"},
        (EVENTS + "id", "c"): {"as_is"},
    }
    assert "_____" not in json.dumps([e.to_dict() for e in whole[2]], default=str)

    root = Path(shutil.copytree(shapes_root, tmp_path / "shapes", symlinks=True))
    (root / "target/compiled/lineage_shapes/models/swapped.sql").write_text(MUTUAL)
    _, _, errors, _ = get_lineage(open_built(root), [P + "swapped"], 0, 0)
    (cycle,) = [e.to_dict() for e in errors]
    assert cycle["type"] == "CycleError"
    # The relation read without an alias of the model's own: its columns name it in full.
    events = '"lineage_shapes"."main"."events"'
    assert cycle["context"]["sql"] == (
        f'WITH RECURSIVE "r" AS (SELECT {events}."id" AS "a", 0 AS "n" FROM {events} UNION ALL '
        'SELECT "s"."x" AS "a", "r"."n" + 1 AS "n" FROM "r" JOIN "s" AS "s" ON "r"."a" = "s"."x" '
        'WHERE "r"."n" < 2), "s" AS (SELECT DISTINCT "r"."a" AS "x" FROM "r") '
        'SELECT "r"."a" AS "a", "s"."x" AS "c" FROM "r" CROSS JOIN "s"'
    )

    broken = root / "target/compiled/lineage_shapes/models/union_plain.sql"
    broken.write_text('select E.id from "lineage_shapes"."main"."events" as E where (((')
    col, table, errors, paths = get_lineage(open_built(root), [P + "union_plain"], 0, 0)
    assert [(e.node_id, e.type.value, e.context["sql"]) for e in errors] == [
        (
            P + "union_plain",
            "ParseError",
            'select e.id from "lineage_shapes"."main"."events" as e where (((',
        )
    ]
    assert "_____" not in json.dumps(
        [col, table, [e.to_dict() for e in errors], paths], default=str
    )
