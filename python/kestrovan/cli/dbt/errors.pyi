from __future__ import annotations
import typing

__all__: list[str] = ["DBTError"]

class DBTError:
    COMPILATION: typing.ClassVar[str] = "Compilation Error"
    DATABASE: typing.ClassVar[str] = "Database Error"
    DEPENDENCY: typing.ClassVar[str] = "Dependency Error"
    RUNTIME: typing.ClassVar[str] = "Runtime Error"
    @staticmethod
    def adj_dbt_output(
        success: bool, stdout: typing.Any, stderr: str | None
    ) -> dict[str, typing.Any]: ...
    @staticmethod
    def extract_dbt_error(text: str | None) -> str | None: ...
    @staticmethod
    def has_dbt_error(text: str | None) -> bool: ...
