from __future__ import annotations
import kestrovan.cli.project
import kestrovan.cli.transition
import typing

__all__: list[str] = [
    "ALL_EMOJIS",
    "ERROR_EMOJI",
    "FULL_TRUNCATE_MSG",
    "MAX_GITHUB_COMMENT_LENGTH",
    "NOTHING_TO_BUILD_MSG",
    "NO_RUN_RESULTS_REPORT",
    "PARTIAL_TRUNCATE_MSG",
    "SUCCESS_EMOJI",
    "TRUNCATE_NOTIFICATION_HELPER",
    "WARNING_EMOJI",
    "delete_ci_schemas",
    "get_slim_ci_success",
    "get_slim_ci_summary",
    "get_slim_ci_summary_table",
    "run_slim_ci",
    "slim_ci_details_helper",
]

def delete_ci_schemas(
    proj: kestrovan.cli.project.DBTProject, ci_schema: str
) -> tuple[str, str, bool]: ...
def get_slim_ci_success(transition: kestrovan.cli.transition.DBTTransition) -> bool: ...
def get_slim_ci_summary(
    transition: kestrovan.cli.transition.DBTTransition,
    append_details: bool = True,
    in_bytes: bool = False,
) -> str: ...
def get_slim_ci_summary_table(
    transition: kestrovan.cli.transition.DBTTransition,
    include: list[str] | None = ["&#9989;", "&#128312;", "&#10060;"],
) -> str: ...
def run_slim_ci(
    transition: kestrovan.cli.transition.DBTTransition, ci_schema: str, retry: bool = True
) -> tuple[str, str, bool]: ...
def slim_ci_details_helper(
    transition: kestrovan.cli.transition.DBTTransition,
    key: str,
    name: str | None = None,
    tabular: bool = True,
    cur_len: float = 10000000000.0,
) -> str: ...

ALL_EMOJIS: list = ["&#9989;", "&#128312;", "&#10060;"]
ERROR_EMOJI: str = "&#10060;"
FULL_TRUNCATE_MSG: str = "Not included due to GitHub's character limit.\n"
MAX_GITHUB_COMMENT_LENGTH: int = 65000
NOTHING_TO_BUILD_MSG: str = "Nothing to build: no dbt node was selected for this run."
NO_RUN_RESULTS_REPORT: str = (
    "> [!Warning]\n> - Run failed: dbt wrote no run results for this build.\n"
)
PARTIAL_TRUNCATE_MSG: str = "Some portions not included due to GitHub's character limit."
SUCCESS_EMOJI: str = "&#9989;"
TRUNCATE_NOTIFICATION_HELPER: str = "> [!IMPORTANT]\n > "
WARNING_EMOJI: str = "&#128312;"
