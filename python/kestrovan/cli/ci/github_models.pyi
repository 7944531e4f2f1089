from __future__ import annotations
import enum
import logging
import os
import pydantic.main
import typing

__all__: list[str] = [
    "GithubCheckConclusion",
    "GithubCheckStatus",
    "GithubEvent",
    "MergeStateStatus",
    "PullRequestInfo",
    "TestFailure",
    "logger",
]

class GithubEvent:
    """
    Takes a Github Actions event payload and provides a simple interface to access
    """
    @staticmethod
    def from_env() -> GithubEvent: ...
    @staticmethod
    def from_obj(obj: dict[str, typing.Any]) -> GithubEvent: ...
    @staticmethod
    def from_path(path: str | os.PathLike[str]) -> GithubEvent: ...
    def __init__(self, payload: dict[str, typing.Any]) -> None: ...
    @property
    def _pull_request_info(self) -> PullRequestInfo | None: ...
    @property
    def is_comment(self) -> bool: ...
    @property
    def is_comment_added(self) -> bool: ...
    @property
    def is_pull_request(self) -> bool: ...
    @property
    def is_pull_request_closed(self) -> bool: ...
    @property
    def is_review(self) -> bool: ...
    @property
    def payload(self) -> dict[str, typing.Any]: ...
    @property
    def pull_request_comment_body(self) -> str | None: ...
    @property
    def pull_request_info(self) -> PullRequestInfo: ...
    @property
    def pull_request_url(self) -> str: ...

class GithubCheckStatus(enum.StrEnum):
    COMPLETED = "completed"
    IN_PROGRESS = "in_progress"
    QUEUED = "queued"

class GithubCheckConclusion(enum.StrEnum):
    ACTION_REQUIRED = "action_required"
    CANCELLED = "cancelled"
    FAILURE = "failure"
    NEUTRAL = "neutral"
    SKIPPED = "skipped"
    SUCCESS = "success"
    TIMED_OUT = "timed_out"

class MergeStateStatus(enum.StrEnum):
    BEHIND = "behind"
    BLOCKED = "blocked"
    CLEAN = "clean"
    DIRTY = "dirty"
    DRAFT = "draft"
    HAS_HOOKS = "has_hooks"
    UNKNOWN = "unknown"
    UNSTABLE = "unstable"

class TestFailure(Exception):
    pass

class PullRequestInfo(pydantic.main.BaseModel):
    """
    Contains information related to a pull request that can be used to construct other objects/URLs
    """

    owner: str
    pr_number: int
    repo: str
    @staticmethod
    def create_from_pull_request_url(pull_request_url: str) -> PullRequestInfo: ...
    @property
    def full_repo_path(self) -> str: ...
    @property
    def pr_id(self) -> str: ...

logger: logging.Logger
