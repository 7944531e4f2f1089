from __future__ import annotations
from . import checks
from . import github_models
from . import steps
from . import github_bot

__all__: list[str] = ["checks", "github_bot", "github_models", "steps"]
