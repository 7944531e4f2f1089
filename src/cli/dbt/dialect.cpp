// The dialect and dbt-version vocabularies: text-valued enums whose members are their texts.
#include "cli/dbt/dialect.hpp"

#include "py/enums.hpp"
#include "py/imports.hpp"

namespace kv::cli::dbt::dialect {

namespace {
constexpr const char* kModule = "kestrovan.cli.dbt.dialect";
}

void register_dialect(py::module_& m) {
    enums::make_str_enum(m, "DBTDialect",
                         {{"BIGQUERY", "bigquery"},
                          {"SNOWFLAKE", "snowflake"},
                          {"DATABRICKS", "databricks"},
                          {"REDSHIFT", "redshift"},
                          {"POSTGRES", "postgres"},
                          {"DUCKDB", "duckdb"}});
    enums::make_str_enum(m, "DBTVersion",
                         {{"v1_3", "1.3"},
                          {"v1_4", "1.4"},
                          {"v1_5", "1.5"},
                          {"v1_6", "1.6"},
                          {"v1_7", "1.7"},
                          {"v1_8", "1.8"}});
}

py::object DBTDialect() { return imports::module(kModule).attr("DBTDialect"); }
py::object DBTVersion() { return imports::module(kModule).attr("DBTVersion"); }

}  // namespace kv::cli::dbt::dialect
