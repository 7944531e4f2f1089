"""Rounding of run times to a few significant digits."""

import math

import pytest

from kestrovan.cli.utils.numbers import adjusted_round


@pytest.mark.parametrize(
    "x, sig, expected",
    [
        (0, 2, 0),
        (0.0, 2, 0),
        (-0.0, 1, 0),
        (1234.5, 2, 1234.0),
        (150, 2, 150),
        (100.4, 2, 100.0),
        (100, 2, 100),
        (99.5, 2, 100.0),
        (56.789, 2, 57.0),
        (0.125, 2, 0.12),
        (0.012345, 2, 0.012),
        (-56.789, 2, -57.0),
        (-1234.5, 2, -1200.0),
        (-1250, 2, -1200),
        (12.34, 1, 12.0),
        (10.5, 1, 10.0),
        (9.96, 1, 10.0),
        (3.456, 1, 3.0),
        (0.0456, 1, 0.05),
        (0.15, 1, 0.1),
        (0.25, 1, 0.2),
        (7, 2, 7),
        (10, 1, 10),
        (3.0, 3, 3.0),
        (123456.789, 3, 123457.0),
    ],
)
def test_adjusted_round(x, sig, expected):
    result = adjusted_round(x, sig)
    assert result == expected
    assert type(result) is type(expected)


def test_sig_defaults_to_two_and_arguments_take_names():
    assert adjusted_round(56.789) == 57.0
    assert adjusted_round(x=0.0456, sig=1) == 0.05


def test_positive_infinity_comes_back_unchanged():
    assert adjusted_round(math.inf) == math.inf


@pytest.mark.parametrize(
    "x, error",
    [(math.nan, ValueError), (-math.inf, OverflowError), ("12", TypeError), (None, TypeError)],
    ids=["nan", "-inf", "text", "none"],
)
def test_values_without_a_leading_digit_fail(x, error):
    with pytest.raises(error):
        adjusted_round(x)
