"""What the tests of the command line share: the version banner and the variables the CI flows'
tokens are read from."""

from importlib import metadata

# The banner shows the installed package's own version, which the build hands to the extension.
BANNER = f"Kestrovan CLI Version: {metadata.version('kestrovan')}\n".encode()
# The tokens of the CI flows may come from the environment instead of the process list.
TOKEN_SETTINGS = {"github_token": "KESTROVAN_GITHUB_TOKEN", "token": "KESTROVAN_TOKEN"}
