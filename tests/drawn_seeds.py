"""The seeds of the samples that tests draw anew on every run: the sample of odd entries that
tests/test_odd_entries.py plants, and the stories of the GitHub soak (tests/cli/main/ci_soak.py).
Each is its variable when it is set, else one drawn at the start of the run. They are shown in the
run's header, and handed to pytest-xdist's workers through the environment they start with, so
that every worker draws the same sample."""

import os
import random

ODD_ENTRIES_SEED = "KESTROVAN_ODD_ENTRIES_SEED"
SOAK_SEED = "KESTROVAN_SOAK_SEED"
# What each seed draws, as the run's header says it.
DRAWS = {
    ODD_ENTRIES_SEED: ("odd entries sampled", "sample them again"),
    SOAK_SEED: ("GitHub soak stories drawn", "draw them again"),
}


def pytest_configure(config):
    # The workers find the variables their controller set.
    if hasattr(config, "workerinput"):
        return
    for variable in DRAWS:
        if not os.environ.get(variable, "").strip():
            os.environ[variable] = str(random.SystemRandom().randrange(1_000_000_000))


def pytest_report_header(config):
    return [
        f"{what} with {variable}={drawn_seed(variable)} (set it to {again})"
        for variable, (what, again) in DRAWS.items()
    ]


def drawn_seed(variable):
    return int(os.environ[variable])
