"""What the tests of the GitHub CI bot share: the bot built on the stand-in GitHub's event, the
requests it sends, and steps that record their runs."""

from kestrovan.cli.ci.github_bot import CIConfig, GithubCIBot
from kestrovan.cli.ci.steps.base import BaseCIStep
from tests.cli.ci.github_stub import ACTIONS_BOT, TOKEN, pull_request_event

# The seconds the bot asks its clients to wait (reads, writes, completions on the way out), and
# those the tests give them.
TIMEOUTS = {15: 1, 60: 2, 5: 1}

PULL = "/repos/acme/shop-dbt/pulls/17"
ISSUE = "/repos/acme/shop-dbt/issues/17"
COMMENTS = ISSUE + "/comments"
CHECK_RUNS = "/repos/acme/shop-dbt/check-runs"
# The author of what the Actions token writes, as the stand-in's add_comment takes it.
BOTS = {"user": ACTIONS_BOT["login"], "user_type": ACTIONS_BOT["type"]}
# A person for whom a personal token acts: GET /user names them, so the bot knows its comments.
PERSON = {"login": "octo-dev", "type": "User"}


def make_bot(gh, steps=(), **kwargs):
    return GithubCIBot(
        token=TOKEN,
        config=CIConfig(list(steps)),
        event=pull_request_event(),
        github_api_url=gh.base_url,
        **kwargs,
    )


class Recorder(BaseCIStep):
    seen = []

    def __init__(self):
        super().__init__(id="recorder", name="Recorder")

    def run(self, transition, ci_schema, retry=False):
        self.on_start()
        Recorder.seen.append({"transition": transition, "ci_schema": ci_schema, "retry": retry})
        self.on_success()


class Bare(BaseCIStep):
    seen = []

    def __init__(self):
        super().__init__(id="bare", name="Bare")

    def run(self):
        Bare.seen.append(True)


class Twin(Recorder):
    """A second step that records and concludes, under a name of its own."""

    def __init__(self):
        BaseCIStep.__init__(self, id="twin", name="Twin")


class Exploding(BaseCIStep):
    """A step that starts and then breaks."""

    def __init__(self):
        super().__init__(id="boom", name="Boom")

    def run(self):
        self.on_start()
        raise RuntimeError("step broke")
