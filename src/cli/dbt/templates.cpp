// Templates of the temporary dbt macros that run ad-hoc SQL.
#include "cli/dbt/templates.hpp"

namespace kv::cli::dbt::templates {

void register_templates(py::module_& m) {
    m.attr("BASIC_MACRO_TEMPLATE") = BASIC_MACRO_TEMPLATE;
    m.attr("QUERY_PREVIEW_TEMPLATE") = QUERY_PREVIEW_TEMPLATE;
}

}  // namespace kv::cli::dbt::templates
