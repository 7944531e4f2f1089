"""Fixtures of the cloud-service tests."""

from cloud_stand_in import cloud_service  # noqa: F401
