"""Fixtures of the warehouse preview, describe and validate tests (see warehouse_projects)."""

from .warehouse_projects import built_shop, pg_built, pg_project, shop  # noqa: F401
