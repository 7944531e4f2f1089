"""What the tests of the slim CI build and of its schemas share: a pair of small project folders
whose dbt runs are recorded, and the commands a build runs."""

import json
from pathlib import Path

from ruamel.yaml import YAML

from kestrovan.cli.project import DBTProject
from kestrovan.cli.transition import DBTTransition

PROFILES = {
    "duckdb": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
    "      path: one.duckdb\n      schema: main  # the base schema\n",
    "duckdb-no-schema": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: duckdb\n"
    "      path: one.duckdb\n",
    "postgres": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: postgres\n"
    "      host: h\n      schema: analytics\n    prod:\n      type: postgres\n"
    "      schema: prod\n",
    "bigquery": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n"
    "      schema: ds\n",
    "bigquery-both": "tiny:\n  target: dev\n  outputs:\n    dev:\n      type: bigquery\n"
    "      dataset: ds\n      schema: other\n",
}


def load_target(profiles_yml):
    document = YAML().load(profiles_yml.read_text())
    return dict(document["tiny"]["outputs"]["dev"])


class Pair:
    """A transition over two small project folders whose dbt runs are recorded: each run notes
    its command, keywords and the profile target that dbt would read at that moment."""

    def __init__(
        self,
        tmp_path,
        monkeypatch,
        dialect="duckdb",
        version="1.8",
        profiles="duckdb",
        prior=None,
        defer=True,
        writes=True,
        raises=None,
        nodes=None,
        parses=True,
    ):
        self.profiles = tmp_path / "profiles" / "profiles.yml"
        self.profiles.parent.mkdir()
        self.profiles.write_text(PROFILES[profiles])
        monkeypatch.setenv("DBT_PROFILES_DIR", str(self.profiles.parent))
        for name in ("base", "pr"):
            (tmp_path / name / "target").mkdir(parents=True)
            (tmp_path / name / "dbt_project.yml").write_text("name: tiny\nprofile: tiny\n")
        (tmp_path / "base" / "target" / "manifest.json").write_text(json.dumps({"nodes": {}}))
        before = DBTProject(dbt_root_path=str(tmp_path / "base"), dialect=dialect, version=version)
        after = DBTProject(dbt_root_path=str(tmp_path / "pr"), dialect=dialect, version=version)
        if prior is not None:
            (tmp_path / "last").mkdir()
            (tmp_path / "last" / "run_results.json").write_text(json.dumps(prior))
        self.runs = []
        self.writes, self.raises = writes, raises
        self.nodes, self.parses = nodes or {}, parses
        after.run_dbt_command = self.run
        after.dbt_parse = self.parse
        self.transition = DBTTransition(
            before,
            after,
            defer=defer,
            prior_run_results_dir=str(tmp_path / "last") if prior is not None else None,
        )
        self.original = self.profiles.read_bytes()

    def given_target(self):
        """The profile target that dbt would read now; the user's file stays as it was."""
        assert self.profiles.read_bytes() == self.original
        return load_target(Path(self.transition.after.dbt_profiles_dir) / "profiles.yml")

    def parse(self):
        self.runs.append((["parse"], {}, self.given_target()))
        if not self.parses:
            return ("Compilation Error", "", False)
        with open(self.transition.after.manifest_path, "w") as out:
            json.dump({"nodes": self.nodes}, out)
        return ("parsed", "", True)

    def run(self, command, **kwargs):
        self.runs.append((list(command), kwargs, self.given_target()))
        if self.raises:
            raise self.raises
        if self.writes:
            with open(self.transition.after.run_results_path, "w") as out:
                json.dump({"results": [{"status": "success"}], "run": len(self.runs)}, out)
        return ("dbt said", "", True)

    @property
    def commands(self):
        return [(command, kwargs) for command, kwargs, _ in self.runs]


PRIOR = {"results": [{"status": "error"}], "run": 0}


BUILD = (["build", "-s", "state:modified+"], {"write_json": True, "defer": True})


RETRY = (["retry"], {"write_json": True})


PLAIN = (["build"], {"write_json": True})
