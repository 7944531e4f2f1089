"""Scoped silencing of standard output, the capture of printed output, and the runner of child
processes."""

import io
import os
import signal
import subprocess
import sys

import pytest

from kestrovan.cli.utils.functions import suppress_stdout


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


# --- capture_output -------------------------------------------------------------------------------

from kestrovan.cli.utils.functions import capture_output  # noqa: E402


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


# --- the runner of child processes ---------------------------------------------------------------

from kestrovan.cli.utils.functions import _run_child  # noqa: E402

SPEAK = "import sys; sys.stdout.write('a\\r\\nb\\rc'); sys.stderr.write('e\\xe9')"


def test_the_runner_answers_as_subprocess_run_does(tmp_path):
    argv = [sys.executable, "-c", SPEAK]
    for kwargs in (
        {"capture_output": True},
        {"capture_output": True, "text": True, "encoding": "utf-8"},
        {"capture_output": True, "encoding": "ascii", "errors": "replace"},
        {"stdout": subprocess.PIPE, "text": True},
    ):
        mine, theirs = _run_child(argv, **kwargs), subprocess.run(argv, **kwargs)
        assert (mine.args, mine.returncode, mine.stdout, mine.stderr) == (
            theirs.args,
            theirs.returncode,
            theirs.stdout,
            theirs.stderr,
        ), kwargs


def test_the_child_has_the_folder_and_the_environment_given(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    program = bin_dir / "where"
    program.write_text('#!/bin/sh\npwd -P\nprintf "%s" "$ONLY"\n')
    program.chmod(0o755)
    # The bare name is found on the search path of the environment given, not this process's.
    done = _run_child(
        ["where"],
        cwd=tmp_path,
        env={"PATH": str(bin_dir), "ONLY": "this"},
        capture_output=True,
        text=True,
    )
    assert (done.returncode, done.stdout) == (0, f"{os.path.realpath(tmp_path)}\nthis")


@pytest.mark.parametrize(
    "argv, cwd, named",
    [
        (["/no/such/program"], None, "/no/such/program"),
        (["no-such-program-anywhere"], None, "no-such-program-anywhere"),
        ([sys.executable, "-c", "pass"], "/no/such/folder", "/no/such/folder"),
    ],
    ids=["path", "search path", "folder"],
)
def test_a_child_that_cannot_start_is_the_error_of_its_program_or_folder(argv, cwd, named):
    with pytest.raises(FileNotFoundError) as caught:
        _run_child(argv, cwd=cwd, capture_output=True)
    assert caught.value.filename == named


WAIT_FOR_A_CHILD = """
import os, sys
from kestrovan.cli.utils.functions import _run_child
try:
    _run_child(["sleep", "600"], stdout=-1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_a_stop_while_waiting_ends_the_child_and_passes_on(tmp_path):
    from tests.helpers import child_processes, finish, start_program, wait_for

    process = start_program([sys.executable, "-c", WAIT_FOR_A_CHILD])
    wait_for(lambda: child_processes(process.pid), process, "the child", timeout=60)
    [child] = child_processes(process.pid)
    process.send_signal(signal.SIGINT)
    out, err = finish(process, timeout=60)
    assert (process.returncode, out) == (0, b"interrupted\n"), err
    assert not os.path.exists(f"/proc/{child}")
