"""Scoped silencing of standard output, and the capture of printed output."""

import io
import os
import subprocess
import sys

import pytest

from kestrovan.cli.utils.functions import (
    capture_output,  # noqa: E402
    suppress_stdout,
)


def test_printing_inside_shows_nothing_and_reaches_stdout_again_after(capsys):
    before = sys.stdout
    print("before")
    with suppress_stdout() as value:
        assert value is None
        silenced = sys.stdout
        assert silenced is not before
        assert silenced.name == os.devnull
        print("hidden")
    print("after")
    assert sys.stdout is before
    assert silenced.closed
    assert capsys.readouterr().out == "before\nafter\n"


def test_stdout_comes_back_when_the_body_raises(capsys):
    before = sys.stdout
    with pytest.raises(ValueError, match="inside"):
        with suppress_stdout():
            silenced = sys.stdout
            print("hidden")
            raise ValueError("inside")
    assert sys.stdout is before
    assert silenced.closed
    print("visible")
    assert capsys.readouterr().out == "visible\n"


def test_nested_scopes_restore_in_turn(capsys):
    before = sys.stdout
    with suppress_stdout():
        outer = sys.stdout
        with suppress_stdout():
            inner = sys.stdout
            assert inner is not outer
        assert sys.stdout is outer
        assert inner.closed and not outer.closed
        print("still hidden")
    assert sys.stdout is before
    assert outer.closed
    assert capsys.readouterr().out == ""


def test_a_stream_the_body_left_in_place_is_not_closed(capsys):
    before = sys.stdout
    replacement = io.StringIO()
    with suppress_stdout():
        silenced = sys.stdout
        sys.stdout = replacement
        print("to the replacement")
    assert sys.stdout is before
    assert silenced.closed
    assert not replacement.closed
    assert replacement.getvalue() == "to the replacement\n"


def test_only_the_stream_object_is_replaced(capfd):
    with suppress_stdout():
        print("to stderr", file=sys.stderr)
        os.write(1, b"straight to the descriptor\n")
        subprocess.run([sys.executable, "-c", "print('from a child')"], check=True)
    captured = capfd.readouterr()
    assert captured.out == "straight to the descriptor\nfrom a child\n"
    assert captured.err == "to stderr\n"


def test_null_device_that_cannot_be_opened_fails_before_the_body(tmp_path, monkeypatch):
    before = sys.stdout
    monkeypatch.setattr(os, "devnull", str(tmp_path / "missing" / "null"))
    ran = []
    with pytest.raises(FileNotFoundError):
        with suppress_stdout():
            ran.append(True)
    assert ran == []
    assert sys.stdout is before
    assert not before.closed


def _shout(value, end="\n"):
    print("said", value, end=end)
    return value


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2], ("said [1, 2]\n", 1, 2)),
        ((3,), ("said (3,)\n", 3)),
        ({"k": 1, "j": 2}, ("said {'k': 1, 'j': 2}\n", "k", "j")),
        ("ab", ("said ab\n", "a", "b")),
        ((x for x in (4, 5)), None),
        (None, ("said None\n", None)),
        (7, ("said 7\n", 7)),
        (True, ("said True\n", True)),
    ],
)
def test_capture_output_returns_printed_text_then_the_result(value, expected):
    out = capture_output(_shout)(value)
    if expected is None:  # a generator prints as an object; its items follow the text
        assert out[0].startswith("said <generator") and out[1:] == (4, 5)
    else:
        assert out == expected
    assert sys.stdout is sys.__stdout__


def test_capture_output_passes_named_arguments_and_ignores_stderr():
    def both(a, *, b):
        print(a, end="")
        print("err", file=sys.stderr)
        return a + b

    wrapped = capture_output(both)
    assert wrapped(1, b=2) == ("1", 3)


def test_capture_output_puts_the_initial_stream_back_when_the_function_raises():
    def broken():
        print("lost")
        raise KeyError("k")

    with pytest.raises(KeyError):
        capture_output(broken)()
    assert sys.stdout is sys.__stdout__
