"""What the tests of stop signals share: the signals with the exit status each gives, the program's
temporary files on a project, the environment of a process that runs code at its start, and a
start-up hook that runs every dbt run through the temporary schema patch of the profile."""

import signal
import textwrap

import pytest

# Loaded at start-up through PYTHONPATH: every dbt run of the process goes through the product's
# temporary schema patch of profiles.yml, as the CI build's runs do.
PATCHING_SITECUSTOMIZE = textwrap.dedent("""\
    from kestrovan.cli.project import DBTProject

    _run = DBTProject.run_dbt_command

    def _run_in_schema(project, command, cli_args=None, write_json=False, dbt_cache=False,
                       use_manifest_obj=False, defer=False, force_terminal=False,
                       ci_schema="kv_patched"):
        return _run(project, command, cli_args, write_json, dbt_cache, use_manifest_obj, defer,
                    force_terminal)

    _patched = DBTProject.set_schema_temporarily("ci_schema")(_run_in_schema)

    def run_dbt_command(self, *args, **kwargs):
        return _patched(self, *args, **kwargs)

    DBTProject.run_dbt_command = run_dbt_command
    """)


def site_env(tmp_path, code):
    """The environment of a process that runs `code` at its start (as its sitecustomize)."""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(code)
    return {"PYTHONPATH": str(site)}


def temporary_macros(slow_shop):
    return sorted((slow_shop / "macros").glob("*.kestrovan.sql"))


def result_files(slow_shop):
    return sorted((slow_shop / "target").glob("preview_*.json"))


STOPS = [
    pytest.param(signal.SIGINT, 130, id="SIGINT"),
    pytest.param(signal.SIGTERM, 143, id="SIGTERM"),
]


def patched_profile_holds(root, text):
    """Whether a patched profile that a live run gave dbt (in its private folder) holds `text`."""
    for path in root.glob("kestrovan-profile-*/profiles.yml"):
        try:
            if text in path.read_bytes():
                return True
        except FileNotFoundError:  # that run has just ended
            pass
    return False
