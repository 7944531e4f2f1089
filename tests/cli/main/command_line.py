"""What the tests of the command line share: the version banner, the variables the CI flows'
tokens are read from, and the project options of a sub-command written out word by word."""

from importlib import metadata

# The banner shows the installed package's own version, which the build hands to the extension.
BANNER = f"Kestrovan CLI Version: {metadata.version('kestrovan')}\n".encode()
# The tokens of the CI flows may come from the environment instead of the process list.
TOKEN_SETTINGS = {"github_token": "KESTROVAN_GITHUB_TOKEN", "token": "KESTROVAN_TOKEN"}


# The words the parsing tests of the dbt pass-through give, exactly and in this order.
def pass_through_options(project, target, version="1.8"):
    options = ["--project-dir", str(project), "--target-dir", str(target), "--dialect", "duckdb"]
    return options + (["--version", version] if version else [])
