"""Helpers of the `ci` and `refresh` tests: the flows' environment and their log lines."""

import re
import sys

from tests.helpers import cli_env, run_program, start_program

ORG = "org-42"
TOKEN = "cloud-secret-7a9b3c"
GITHUB_TOKEN = "gh-secret-1f2e3d"

# The last line of a trace: the error's type and message.
ERROR_LINE = re.compile(r"^[\w.]*(Error|Exception|BadZipFile): ")

# Settings a test must not inherit from the shell that runs it.
FLOW_SETTINGS = (
    "KESTROVAN_VARS",
    "DBT_VERSION",
    "DIALECT",
    "ARTIFACTS_PATH",
    "DBT_ROOT_PATH",
    "KESTROVAN_ARTIFACTS_DIR_LAST_RUN",
    "KESTROVAN_DELETE_CI_SCHEMA",
    "GITHUB_REF",
    "GITHUB_API_URL",
    "GITHUB_EVENT_PATH",
    "DBT_TARGET_PATH",
    "DBT_PROFILES_DIR",
    "KESTROVAN_GITHUB_TOKEN",
    "KESTROVAN_TOKEN",
)


def flow_command(command, env, home, tokens="options"):
    """The argument list and environment of `python -m kestrovan COMMAND` with the three options
    and exactly the flow settings given in `env` (None removes one). With `tokens` "environment"
    the two tokens are not on the command line but in KESTROVAN_GITHUB_TOKEN and KESTROVAN_TOKEN."""
    full = {name: None for name in FLOW_SETTINGS}
    if tokens == "environment":
        full.update(KESTROVAN_GITHUB_TOKEN=GITHUB_TOKEN, KESTROVAN_TOKEN=TOKEN)
    full.update(env)
    full["HOME"] = str(home)
    environment = cli_env({k: v for k, v in full.items() if v is not None})
    for name in (k for k, v in full.items() if v is None):
        environment.pop(name, None)
    argv = [sys.executable, "-m", "kestrovan", command, "--org-id", ORG]
    if tokens == "options":
        argv += ["--github-token", GITHUB_TOKEN, "--token", TOKEN]
    return argv, environment


def flow_output(stdout, stderr):
    """(stdout lines, stderr text) of a flow, checked to hold neither token."""
    out = stdout.decode("utf-8")
    err = stderr.decode("utf-8")
    for secret in (TOKEN, GITHUB_TOKEN):
        assert secret not in out and secret not in err
    return out.splitlines(), err


def run_flow(command, cwd, env, home, tokens="options"):
    """`python -m kestrovan COMMAND` (see flow_command) run to its end in `cwd`; returns (process,
    stdout lines, stderr text)."""
    argv, environment = flow_command(command, env, home, tokens)
    done = run_program(argv, cwd=cwd, env=environment, timeout=900)
    return (done, *flow_output(done.stdout, done.stderr))


def start_flow(command, cwd, env, home, tokens="options"):
    """`python -m kestrovan COMMAND` (see flow_command) started in `cwd`; the running process."""
    argv, environment = flow_command(command, env, home, tokens)
    return start_program(argv, cwd=cwd, env=environment)


def in_order(lines, expected):
    """Whether the expected lines appear in `lines` in this order (others may come between)."""
    position = 0
    for line in lines:
        if position < len(expected) and line == expected[position]:
            position += 1
    return position == len(expected)


def message_lines(lines):
    """The log lines without the traces that follow `exception` records: a "Traceback" block up to
    the error's own line, or that line alone for an error raised outside Python code."""
    kept, in_trace = [], False
    for line in lines:
        if line.startswith("Traceback (most recent call last):"):
            in_trace = True
            continue
        if in_trace and line.startswith(" "):
            continue
        in_trace = False
        if line == "NoneType: None" or ERROR_LINE.match(line):
            continue
        kept.append(line)
    return kept
