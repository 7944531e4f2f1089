"""kestrovan: a command-line companion for dbt projects (compiled core)."""

from kestrovan import _core  # noqa: F401  registers every kestrovan.* submodule

__version__ = _core.__version__
