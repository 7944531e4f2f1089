from __future__ import annotations

__all__: list[str] = ["BASIC_MACRO_TEMPLATE", "QUERY_PREVIEW_TEMPLATE"]
BASIC_MACRO_TEMPLATE: str = "{% macro <macro_name>() %}\n<macro_contents>\n{% endmacro %}"
QUERY_PREVIEW_TEMPLATE: str = "{% macro <macro_name>() %}\n{% set preview %}\n<macro_contents>\n{% endset %}\n{% set results = run_query(preview) %}\n{{ results.to_json('<save_path>') }}\n{% endmacro %}"
