from __future__ import annotations
import argparse
import collections.abc
import kestrovan.cli.dbt.dialect
import kestrovan.cli.lib.errors
import networkx
import os
import typing

__all__: list[str] = ["DBTArgs", "DBTProject"]

class DBTArgs:
    __hash__: typing.ClassVar[None] = None
    def __eq__(self, arg0: typing.Any) -> bool: ...
    def __getstate__(
        self,
    ) -> tuple[str, str, str | None, str | None, dict[str, typing.Any], int | None]: ...
    def __init__(
        self,
        profiles_dir: str,
        project_dir: str,
        profile: str | None = None,
        target: str | None = None,
        vars: dict[str, typing.Any] | None = None,
        threads: int | None = None,
    ) -> None: ...
    def __repr__(self) -> str: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def to_namespace(self) -> argparse.Namespace: ...
    @property
    def profile(self) -> str | None: ...
    @property
    def profiles_dir(self) -> str: ...
    @property
    def project_dir(self) -> str: ...
    @property
    def target(self) -> str | None: ...
    @property
    def threads(self) -> int | None: ...
    @property
    def vars(self) -> dict[str, typing.Any]: ...

class _RunSqlChild:
    def __call__(self, arg0: typing.Any) -> None: ...
    def __getstate__(self) -> tuple[typing.Any, bool, bool]: ...
    def __setstate__(self, arg0: tuple) -> None: ...

class DBTProject:
    max_threads: typing.ClassVar[int] = 4
    catalog: dict[str, typing.Any]
    catalog_path: str
    compiled_sql_path: str
    connection: typing.Any
    db: str
    dbt1_5: bool
    dbt1_6: bool
    dbt_profiles_dir: str
    dbt_project_yml: dict[str, typing.Any] | None
    dbt_root_path: str
    deferral_target_path: str | None
    dialect: kestrovan.cli.dbt.dialect.DBTDialect
    macro_path: str
    manifest: dict[str, typing.Any]
    manifest_obj: typing.Any
    manifest_path: str
    model_graph: networkx.DiGraph
    packages_path: str
    run_results: dict[str, typing.Any] | None
    run_results_path: str
    run_sql_path: str
    target_path: str
    version: kestrovan.cli.dbt.dialect.DBTVersion
    version_tuple: tuple[int, ...]
    @staticmethod
    def patch_module_temporarily(
        dialect_module_dict: collections.abc.Mapping[str, typing.Any],
    ) -> collections.abc.Callable[
        [collections.abc.Callable[..., typing.Any]], collections.abc.Callable[..., typing.Any]
    ]: ...
    @staticmethod
    def patch_profile_temporarily(
        dialect_attribute_dict: collections.abc.Mapping[str, typing.Any],
    ) -> collections.abc.Callable[
        [collections.abc.Callable[..., typing.Any]], collections.abc.Callable[..., typing.Any]
    ]: ...
    @staticmethod
    def set_schema_temporarily(
        schema_arg_name: str,
    ) -> collections.abc.Callable[
        [collections.abc.Callable[..., typing.Any]], collections.abc.Callable[..., typing.Any]
    ]: ...
    def __getstate__(self) -> tuple[dict]: ...
    def __init__(
        self,
        dbt_root_path: str | os.PathLike[str],
        dialect: kestrovan.cli.dbt.dialect.DBTDialect,
        version: kestrovan.cli.dbt.dialect.DBTVersion,
        target_path: str | os.PathLike[str] | None = None,
        deferral_target_path: str | os.PathLike[str] | None = None,
        manifest_req: bool = False,
        catalog_req: bool = False,
        dbt_profiles_dir: str | None = None,
        **kwargs: typing.Any,
    ) -> None: ...
    def __setstate__(self, arg0: tuple) -> None: ...
    def build_model_graph(self, include_sources: bool = False, rebuild: bool = False) -> None: ...
    def dbt_cli(self, command: list[str]) -> tuple[str, str, bool]: ...
    def dbt_compile(
        self,
        node_ids: list[str] | None,
        write_json: bool = True,
        dbt_cache: bool = False,
        predecessor_depth: int | None = 0,
        successor_depth: int | None = 0,
        update_manifest: bool = False,
        prevent_recursion: bool = True,
        defer: bool = False,
    ) -> tuple[str, str, bool]: ...
    def dbt_docs_generate(self, compile: bool = False) -> tuple[str, str, bool]: ...
    def dbt_parse(self) -> tuple[str, str, bool]: ...
    def dbt_runner(
        self, command: list[str], use_manifest_obj: bool = False
    ) -> tuple[str, str, bool, typing.Any]: ...
    def dump_run_results_from_dir(self, dir_path: str | os.PathLike[str]) -> None: ...
    def generate_run_dbt_command(
        self,
        command: list[str],
        cli_args: list[str] | None = None,
        write_json: bool = False,
        dbt_cache: bool = False,
        defer: bool = False,
    ) -> list[str]: ...
    def generate_run_sql_files(
        self,
        node_ids: list[str] | None = None,
        write_json: bool = True,
        dbt_cache: bool = False,
        predecessor_depth: int | None = 0,
        successor_depth: int | None = 0,
        update_manifest: bool = False,
        prevent_recursion: bool = False,
        time_limit: typing.SupportsFloat | typing.SupportsIndex = 10,
        time_increment: typing.SupportsFloat | typing.SupportsIndex = 0.1,
    ) -> tuple[str, str, bool]: ...
    def get_ancestors_and_descendants(
        self, node_ids: list[str], predecessor_depth: int | None, successor_depth: int | None
    ) -> list[str]: ...
    def get_compiled_sql(
        self,
        node_id: str,
        force_read: bool = False,
        errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None = None,
        get_run_sql: bool = False,
        defer: bool = False,
        run_if_necessary: bool = True,
    ) -> str | None: ...
    def get_compiled_sql_path(
        self,
        node_id: str,
        force_read: bool = False,
        errors: list[kestrovan.cli.lib.errors.KestrovanCliError] | None = None,
        get_run_sql: bool = False,
    ) -> str | None: ...
    def get_db(self, force_read: bool = False) -> None: ...
    def get_dbt_connection(self) -> None: ...
    def get_macro_path(self) -> str: ...
    def get_node_list(
        self, node_ids: list[str] | None, predecessor_depth: int | None, successor_depth: int | None
    ) -> list[str]: ...
    def get_packages_path(self) -> str: ...
    def get_profile_target(self) -> tuple[dict[str, typing.Any], dict[str, typing.Any]]: ...
    def get_profiles_dir(self) -> str: ...
    def get_project_yml_file(self) -> None: ...
    def get_relation_name(self, node_id: str) -> str | None: ...
    def get_run_results(self) -> dict[str, typing.Any] | None: ...
    def get_target_paths(self) -> None: ...
    def has_sql_to_compile(self, node_id: str) -> bool: ...
    def mount_catalog(
        self, read: bool = True, force_run: bool = False, force_read: bool = False
    ) -> None: ...
    def mount_manifest(
        self, read: bool = True, force_read: bool = False, force_run: bool = False
    ) -> None: ...
    def run_dbt_command(
        self,
        command: list[str],
        cli_args: list[str] | None = None,
        write_json: bool = False,
        dbt_cache: bool = False,
        use_manifest_obj: bool = False,
        defer: bool = False,
        force_terminal: bool = False,
    ) -> tuple[str, str, bool]: ...
    def save_catalog(self) -> None: ...
    def update_profile(self, details: dict[str, typing.Any]) -> None: ...
