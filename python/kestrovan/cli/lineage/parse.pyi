from __future__ import annotations
import collections.abc
import kestrovan.cli.dbt.dialect
import kestrovan.cli.lib.errors
import kestrovan.cli.project
import networkx
import sqlglot.errors
import sqlglot.expressions
import sqlglot.optimizer.eliminate_ctes
import sqlglot.optimizer.eliminate_joins
import sqlglot.optimizer.eliminate_subqueries
import sqlglot.optimizer.merge_subqueries
import sqlglot.optimizer.normalize
import sqlglot.optimizer.optimize_joins
import sqlglot.optimizer.pushdown_predicates
import sqlglot.optimizer.pushdown_projections
import sqlglot.optimizer.qualify_columns
import sqlglot.optimizer.unnest_subqueries
import typing

__all__: list[str] = [
    "RULES",
    "SUPPORTED_RESOURCE_TYPES",
    "VALIDATE_RULES",
    "adj_sqlglot_transform",
    "build_cli_error",
    "filter_model_graph",
    "filter_schema",
    "get_lowest_cte",
    "get_node_list",
    "get_parents",
    "get_table_lineage_only",
    "optimize_sql_item",
    "polyparse",
    "process_qualification_errors",
    "process_sql_item",
    "qualify_sql_item",
    "relation_placeholder",
    "remove_comments",
    "revert_names",
    "unquote_identifier",
    "unquote_table_identifier",
    "validate_qualify_columns_errors",
]

def adj_sqlglot_transform(
    ast_: sqlglot.expressions.Expression,
    transform_func: collections.abc.Callable[
        [sqlglot.expressions.Expression], sqlglot.expressions.Expression
    ],
) -> None: ...
def build_cli_error(
    errors: list[kestrovan.cli.lib.errors.KestrovanCliError],
    error_type: kestrovan.cli.lib.errors.KestrovanErrorType,
    node_lookup_inv: dict[str, str],
    k: str,
    v_new: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    e: Exception,
    func_rules: collections.abc.Iterable[collections.abc.Callable[..., typing.Any]],
) -> None: ...
def filter_model_graph(
    table_dag_adj: networkx.DiGraph,
    node_ids: list[str] | None,
    adj_predecessor_depth: int = 0,
    adj_successor_depth: int = 0,
) -> tuple[networkx.DiGraph, networkx.DiGraph, list[str], list[str]]: ...
def filter_schema(
    parsed_sql: sqlglot.expressions.Expression, schema: dict[str, dict[str, str]]
) -> dict[str, dict[str, str]]: ...
def get_lowest_cte(tpl: collections.abc.Sequence[sqlglot.expressions.Expression]) -> str | None: ...
def get_node_list(
    node_ids: list[str] | None, table_dag_adj: networkx.DiGraph
) -> list[str] | None: ...
def get_parents(
    tpl: collections.abc.Sequence[sqlglot.expressions.Expression],
) -> collections.abc.Sequence[sqlglot.expressions.Expression]: ...
def get_table_lineage_only(
    proj: kestrovan.cli.project.DBTProject,
    node_ids: list[str] | None = None,
    predecessor_depth: int = 0,
    successor_depth: int = 1,
) -> tuple[
    dict[str, typing.Any],
    dict[str, typing.Any],
    list[kestrovan.cli.lib.errors.KestrovanCliError] | dict[str, typing.Any],
    dict[str, str | None],
]: ...
def optimize_sql_item(
    ast_: sqlglot.expressions.Expression,
    filtered_schema: dict[str, dict[str, str]],
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    rules: collections.abc.Iterable[collections.abc.Callable[..., typing.Any]],
) -> sqlglot.expressions.Expression: ...
def polyparse(
    proj: kestrovan.cli.project.DBTProject,
    node_ids: list[str] | None = None,
    adj_predecessor_depth: int = 0,
    adj_successor_depth: int = 1,
    use_for_lineage: bool = True,
    recompile_if_necessary: bool = True,
) -> tuple[
    dict[str, str],
    dict[str, sqlglot.expressions.Expression],
    dict[str, dict[str, str]],
    networkx.DiGraph,
    networkx.DiGraph,
    list[kestrovan.cli.lib.errors.KestrovanCliError],
    dict[str, str],
    dict[str, str],
    dict[str, str],
]: ...
def process_qualification_errors(
    errors: list[kestrovan.cli.lib.errors.KestrovanCliError],
    qualification_errors_it: collections.abc.Sequence[sqlglot.errors.OptimizeError],
    k: str,
    v_new: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    func_rules: collections.abc.Iterable[collections.abc.Callable[..., typing.Any]],
    node_lookup_inv: dict[str, str],
) -> list[kestrovan.cli.lib.errors.KestrovanCliError]: ...
def process_sql_item(
    k: str,
    v: str,
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
    find_replace_dict: dict[str, str],
    schema_replaced: dict[str, dict[str, str]],
    errors: list[kestrovan.cli.lib.errors.KestrovanCliError],
    node_lookup_inv: dict[str, str],
    full_optimize: bool = True,
) -> tuple[
    dict[str, sqlglot.expressions.Expression],
    dict[str, str],
    list[kestrovan.cli.lib.errors.KestrovanCliError],
]: ...
def qualify_sql_item(
    ast_: sqlglot.expressions.Expression,
    filtered_schema: dict[str, dict[str, str]],
    dialect: kestrovan.cli.dbt.dialect.DBTDialect,
) -> tuple[sqlglot.expressions.Expression, list[sqlglot.errors.OptimizeError]]: ...
def relation_placeholder(relation_name: str, dialect: str) -> str: ...
def remove_comments(node: sqlglot.expressions.Expression) -> sqlglot.expressions.Expression: ...
def revert_names(
    names: collections.abc.Sequence[str],
    find_replace: dict[str, str],
    lookup: dict[str, str],
    lower: bool = True,
) -> list[str]: ...
def unquote_identifier(node: sqlglot.expressions.Expression) -> sqlglot.expressions.Expression: ...
def unquote_table_identifier(
    node: sqlglot.expressions.Expression,
) -> sqlglot.expressions.Expression: ...
def validate_qualify_columns_errors(
    expression: sqlglot.expressions.Expression,
) -> list[sqlglot.errors.OptimizeError]: ...

RULES: tuple[collections.abc.Callable[..., sqlglot.expressions.Expression], ...] = (
    sqlglot.optimizer.pushdown_projections.pushdown_projections,
    sqlglot.optimizer.normalize.normalize,
    sqlglot.optimizer.unnest_subqueries.unnest_subqueries,
    sqlglot.optimizer.pushdown_predicates.pushdown_predicates,
    sqlglot.optimizer.optimize_joins.optimize_joins,
    sqlglot.optimizer.eliminate_subqueries.eliminate_subqueries,
    sqlglot.optimizer.merge_subqueries.merge_subqueries,
    sqlglot.optimizer.eliminate_joins.eliminate_joins,
    sqlglot.optimizer.eliminate_ctes.eliminate_ctes,
    sqlglot.optimizer.qualify_columns.quote_identifiers,
)
SUPPORTED_RESOURCE_TYPES: list = ["source", "seed", "model", "analysis", "snapshot"]
VALIDATE_RULES: tuple = tuple()
