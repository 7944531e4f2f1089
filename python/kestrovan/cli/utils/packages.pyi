from __future__ import annotations
import collections.abc

__all__: list[str] = [
    "PREVENT_SKIPPING_ON_ERROR",
    "fix_imports",
    "prevent_skipping_on_error_from",
    "prevent_skpping_on_error_to",
    "reverse_fix_imports",
]

def fix_imports(
    module_dict: collections.abc.Mapping[str, list[tuple[str, str]]],
) -> dict[str, tuple[str, str]]: ...
def reverse_fix_imports(reverse_helper: dict[str, tuple[str, str]]) -> None: ...

PREVENT_SKIPPING_ON_ERROR: dict[str, list[tuple[str, str]]] = {
    "dbt.task.runnable": [
        (
            "\n            if runner.node.unique_id in self._skipped_children:\n                cause = self._skipped_children.pop(runner.node.unique_id)\n                runner.do_skip(cause=cause)\n",
            "\n            # if runner.node.unique_id in self._skipped_children:\n            #     cause = self._skipped_children.pop(runner.node.unique_id)\n            #     runner.do_skip(cause=cause)\n",
        )
    ]
}
prevent_skipping_on_error_from: str = "\n            if runner.node.unique_id in self._skipped_children:\n                cause = self._skipped_children.pop(runner.node.unique_id)\n                runner.do_skip(cause=cause)\n"
prevent_skpping_on_error_to: str = "\n            # if runner.node.unique_id in self._skipped_children:\n            #     cause = self._skipped_children.pop(runner.node.unique_id)\n            #     runner.do_skip(cause=cause)\n"
