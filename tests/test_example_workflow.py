"""The example GitHub Actions workflow: `ci` on pull requests, `refresh` on main, and every value
the commands read defined in the workflow."""

import re

from ruamel.yaml import YAML

from helpers import EXAMPLES

WORKFLOW = EXAMPLES / "github-actions" / "kestrovan.yml"


def test_the_workflow_runs_ci_on_pull_requests_and_refresh_on_main():
    doc = YAML(typ="safe").load(WORKFLOW.read_text())
    assert set(doc["on"]) == {"pull_request", "push"} and doc["on"]["push"]["branches"] == ["main"]
    assert doc["permissions"]["checks"] == "write"
    assert doc["permissions"]["pull-requests"] == "write"
    env = dict(doc["env"])
    assert {"KESTROVAN_CLOUD_API_URL", "DBT_VERSION", "DIALECT", "DBT_ROOT_PATH",
            "DBT_PROFILES_DIR"} <= set(env)
    for job, command in (("ci", "ci"), ("refresh", "refresh")):
        steps = doc["jobs"][job]["steps"]
        (run,) = [s["run"] for s in steps if "kestrovan " + command in s.get("run", "")]
        assert run.split()[:4] == ["python", "-m", "kestrovan", command]
        # Secrets come in through the environment, never written into the script.
        assert "${{" not in run
        names = set(re.findall(r'"\$(\w+)"', run))
        assert names == {"KESTROVAN_ORG_ID", "GH_TOKEN", "KESTROVAN_CLOUD_TOKEN"}
        assert names <= set(env) | set(doc["jobs"][job].get("env", {}))
    assert doc["jobs"]["ci"]["env"]["KESTROVAN_DELETE_CI_SCHEMA"] == "true"
    assert "pull_request" in doc["jobs"]["ci"]["if"] and "push" in doc["jobs"]["refresh"]["if"]
