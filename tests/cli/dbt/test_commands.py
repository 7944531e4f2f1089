"""The dbt sub-commands that take deferral flags and those that run without a target path."""

import pytest

from kestrovan.cli.dbt.commands import DEFER_ELIGIBLE, NOT_TARGET_ELIGIBLE


def test_tables_hold_exactly_these_commands_in_order():
    assert DEFER_ELIGIBLE == ["run", "test", "build", "compile", "snapshot"]
    assert NOT_TARGET_ELIGIBLE == ["debug", "deps", "init"]
    assert type(DEFER_ELIGIBLE) is list and type(NOT_TARGET_ELIGIBLE) is list


@pytest.mark.parametrize(
    "command, defers, gets_target",
    [
        ("run", True, True),
        ("snapshot", True, True),
        ("compile", True, True),
        ("debug", False, False),
        ("deps", False, False),
        ("init", False, False),
        ("docs", False, True),
        ("run-operation", False, True),
        ("seed", False, True),
        ("Run", False, True),
        ("--select", False, True),
    ],
)
def test_membership_is_exact(command, defers, gets_target):
    assert (command in DEFER_ELIGIBLE) is defers
    assert (command not in NOT_TARGET_ELIGIBLE) is gets_target
