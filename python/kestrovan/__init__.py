"""kestrovan: a command-line companion for dbt projects (compiled core)."""

# The interpreter's own signal module, loaded at its start: `signal` would first import enum and
# more, while a signal would still end the start with a trace.
import _signal
import os
import sys


def _started_as_program():
    """Whether this import starts the program rather than a library's use: `python -m kestrovan`
    (or one of its modules), whose package runpy imports while sys.argv[0] is still "-m", or the
    `kestrovan` script installed beside the interpreter."""
    if sys.argv[:1] == ["-m"]:
        argv = sys.orig_argv
        if "-m" in argv[1:-1]:
            return argv[argv.index("-m", 1) + 1].split(".")[0] == __name__
        return False
    script = getattr(sys.modules.get("__main__"), "__file__", None) or ""
    return os.path.basename(script) == __name__ and os.path.dirname(
        os.path.abspath(script)
    ) == os.path.dirname(os.path.abspath(sys.executable))


def _stop_at_once(signum, frame):
    # Before the program's own handlers are in place it has changed nothing that would need
    # putting back: it ends as stopped by the signal, without a trace.
    os._exit(128 + signum)


if _started_as_program():
    # Loading the compiled core takes a while; a signal meanwhile must not end in a trace. A SIGINT
    # that the program was started with ignored (a background job of a shell script) stays so.
    if _signal.getsignal(_signal.SIGINT) != _signal.SIG_IGN:
        _signal.signal(_signal.SIGINT, _stop_at_once)
    _signal.signal(_signal.SIGTERM, _stop_at_once)

from kestrovan import _core  # noqa: E402  registers every kestrovan.* submodule

__version__ = _core.__version__
