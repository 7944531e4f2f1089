"""Deep merge of mappings."""

import pytest

from kestrovan.cli.utils.dictionaries import merge_dicts


def test_no_mapping_gives_a_new_one_and_one_mapping_is_given_back():
    first, second = merge_dicts(), merge_dicts()
    assert first == {} and first is not second
    one = {"a": 1}
    assert merge_dicts(one) is one


def test_three_mappings_merge_from_the_end_into_the_first():
    a, b, c = {"x": [1], "y": {"a": 1}}, {"x": [2], "y": {"b": 2}}, {"y": {"a": 3}}
    merged = merge_dicts(a, b, c)
    assert merged is a
    assert a == {"x": [1, 2], "y": {"a": 3, "b": 2}}
    assert b == {"x": [2], "y": {"b": 2, "a": 3}}
    assert c == {"y": {"a": 3}}
    assert list(a["y"]) == ["a", "b"]


@pytest.mark.parametrize(
    "earlier, later, expected",
    [
        ({"k": 1}, {"k": 2}, {"k": 2}),
        ({"k": [1]}, {"k": {"a": 1}}, {"k": {"a": 1}}),
        ({"k": {1, 2}}, {"k": {2, 3}}, {"k": {1, 2, 3}}),
        (
            {"k": {"n": {"m": 1}}},
            {"k": {"n": {"o": 2}}, "z": 0},
            {"k": {"n": {"m": 1, "o": 2}}, "z": 0},
        ),
    ],
)
def test_merge_rules(earlier, later, expected):
    assert merge_dicts(earlier, later) == expected
