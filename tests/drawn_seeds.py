"""The seed of the sample of odd entries that tests/test_odd_entries.py plants: the variable
KESTROVAN_ODD_ENTRIES_SEED when it is set, else one drawn at the start of the run. It is shown in
the run's header, and handed to pytest-xdist's workers through the environment they start with, so
that every worker collects the same sample."""

import os
import random

SEED_VARIABLE = "KESTROVAN_ODD_ENTRIES_SEED"


def pytest_configure(config):
    # The workers find the variable their controller set.
    if not hasattr(config, "workerinput") and not os.environ.get(SEED_VARIABLE, "").strip():
        os.environ[SEED_VARIABLE] = str(random.SystemRandom().randrange(1_000_000_000))


def pytest_report_header(config):
    return f"odd entries sampled with {SEED_VARIABLE}={sample_seed()} (set it to sample them again)"


def sample_seed():
    return int(os.environ[SEED_VARIABLE])
