"""Helpers over lists and iterators."""

import pytest

from kestrovan.cli.utils.iterators import get_values_after, has_multiple_elements


@pytest.mark.parametrize(
    "lst, text, expected",
    [
        (["a", "b=1", "c", "d=2"], "=", ["c", "d=2"]),
        (["a", "b"], "=", []),
        (["a", "b="], "=", []),
        ([], "=", []),
        (["a", "b", "c"], "", ["b", "c"]),
        ([["x", "y"], "y", "z"], "y", ["y", "z"]),
        ([["xy"], "xy=", "z"], "y", ["z"]),
        (["=", 5], "=", [5]),
    ],
)
def test_get_values_after(lst, text, expected):
    out = get_values_after(lst, text)
    assert out == expected and out is not lst


def test_get_values_after_fails_on_an_element_that_cannot_be_searched():
    with pytest.raises(TypeError):
        get_values_after([5, "a="], "=")


@pytest.mark.parametrize(
    "items, expected",
    [
        ([], False),
        ([5], False),
        ([5, 0, ""], False),
        ([0, 3], True),
        ([5, 7], True),
        ([None, None, [1]], True),
    ],
)
def test_has_multiple_elements(items, expected):
    assert has_multiple_elements(iter(items)) is expected


def test_has_multiple_elements_reads_only_as_far_as_it_needs():
    it = iter([5, 7, 9])
    assert has_multiple_elements(it) is True
    assert list(it) == [9]


def test_has_multiple_elements_passes_on_a_failing_iterator():
    def broken():
        yield 1
        raise RuntimeError("iterator broke")

    with pytest.raises(RuntimeError, match="iterator broke"):
        has_multiple_elements(broken())
