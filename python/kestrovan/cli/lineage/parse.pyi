from __future__ import annotations
import typing

__all__: list[str] = [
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

def __getattr__(arg0: str) -> typing.Any: ...
def adj_sqlglot_transform(ast_: typing.Any, transform_func: typing.Any) -> None: ...
def build_cli_error(
    errors: typing.Any,
    error_type: typing.Any,
    node_lookup_inv: typing.Any,
    k: typing.Any,
    v_new: typing.Any,
    dialect: typing.Any,
    e: typing.Any,
    func_rules: typing.Any,
) -> None: ...
def filter_model_graph(
    table_dag_adj: typing.Any,
    node_ids: typing.Any,
    adj_predecessor_depth: typing.Any = 0,
    adj_successor_depth: typing.Any = 0,
) -> tuple: ...
def filter_schema(parsed_sql: typing.Any, schema: typing.Any) -> dict: ...
def get_lowest_cte(tpl: typing.Any) -> typing.Any: ...
def get_node_list(node_ids: typing.Any, table_dag_adj: typing.Any) -> typing.Any: ...
def get_parents(tpl: typing.Any) -> typing.Any: ...
def get_table_lineage_only(
    proj: typing.Any,
    node_ids: typing.Any = None,
    predecessor_depth: typing.Any = 0,
    successor_depth: typing.Any = 1,
) -> tuple: ...
def optimize_sql_item(
    ast_: typing.Any, filtered_schema: typing.Any, dialect: typing.Any, rules: typing.Any
) -> typing.Any: ...
def polyparse(
    proj: typing.Any,
    node_ids: typing.Any = None,
    adj_predecessor_depth: typing.Any = 0,
    adj_successor_depth: typing.Any = 1,
    use_for_lineage: bool = True,
    recompile_if_necessary: bool = True,
) -> tuple: ...
def process_qualification_errors(
    errors: typing.Any,
    qualification_errors_it: typing.Any,
    k: typing.Any,
    v_new: typing.Any,
    dialect: typing.Any,
    func_rules: typing.Any,
    node_lookup_inv: typing.Any,
) -> typing.Any: ...
def process_sql_item(
    k: typing.Any,
    v: typing.Any,
    dialect: typing.Any,
    find_replace_dict: typing.Any,
    schema_replaced: typing.Any,
    errors: typing.Any,
    node_lookup_inv: typing.Any,
    full_optimize: bool = True,
) -> tuple: ...
def qualify_sql_item(
    ast_: typing.Any, filtered_schema: typing.Any, dialect: typing.Any
) -> tuple: ...
def relation_placeholder(relation_name: str, dialect: str) -> str: ...
def remove_comments(node: typing.Any) -> typing.Any: ...
def revert_names(
    names: typing.Any, find_replace: typing.Any, lookup: typing.Any, lower: bool = True
) -> list: ...
def unquote_identifier(node: typing.Any) -> typing.Any: ...
def unquote_table_identifier(node: typing.Any) -> typing.Any: ...
def validate_qualify_columns_errors(expression: typing.Any) -> list: ...

SUPPORTED_RESOURCE_TYPES: list = ["source", "seed", "model", "analysis", "snapshot"]
VALIDATE_RULES: tuple = tuple()
