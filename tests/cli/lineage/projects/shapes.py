"""The lineage_shapes project: shapes of real projects (union branches in parentheses, also as a
package's macro writes them, unnested lists, a snapshot, an ephemeral model); and the SQL
library's own per-column lineage of its models to compare with."""

from pathlib import Path

from sqlglot.lineage import lineage as reference_lineage

P = "model.lineage_shapes."
EVENTS = P + "events."
CUSTOMERS = "source.lineage_shapes.raw.customers."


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


# Two CTEs that read each other; the model's relation is read without an alias of its own.
MUTUAL = (
    'with recursive r as (select id as a, 0 as n from "lineage_shapes"."main"."events"\n'
    "  union all select s.x as a, r.n + 1 as n from r join s on s.x = r.a where r.n < 2),\n"
    "s as (select distinct r.a as x from r)\n"
    "select r.a, s.x as c from r cross join s\n"
)
