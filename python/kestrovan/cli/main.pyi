from __future__ import annotations
import typing

__all__: list[str] = ["Command", "Terminated", "print_result", "run_program"]

class Command:
    body: typing.Any
    def __call__(self, **kwargs) -> typing.Any: ...

class Terminated(BaseException):
    """
    The process received SIGTERM: it stops after its clean-up.
    """

class _ProgramLoader:
    def __init__(self) -> None: ...
    def get_code(self, fullname: typing.Any) -> typing.Any: ...
    def is_package(self, fullname: typing.Any) -> bool: ...

def __getattr__(arg0: str) -> typing.Any: ...
def print_result(result: typing.Any) -> None: ...
def run_program(prog_name: typing.Any = "kestrovan") -> None: ...

__version__: str = "0.4.10"
