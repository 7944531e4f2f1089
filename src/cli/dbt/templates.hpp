// Templates of the temporary dbt macros that run ad-hoc SQL (kestrovan.cli.dbt.templates).
#pragma once

#include "py/common.hpp"

namespace kv::cli::dbt::templates {

inline constexpr const char* BASIC_MACRO_TEMPLATE =
    "{% macro <macro_name>() %}\n"
    "<macro_contents>\n"
    "{% endmacro %}";

// The line of QUERY_PREVIEW_TEMPLATE that writes the query's rows to the result file.
inline constexpr const char* RESULT_WRITER = "{{ results.to_json('<save_path>') }}";

inline constexpr const char* QUERY_PREVIEW_TEMPLATE =
    "{% macro <macro_name>() %}\n"
    "{% set preview %}\n"
    "<macro_contents>\n"
    "{% endset %}\n"
    "{% set results = run_query(preview) %}\n"
    "{{ results.to_json('<save_path>') }}\n"
    "{% endmacro %}";

void register_templates(py::module_& m);

}  // namespace kv::cli::dbt::templates
