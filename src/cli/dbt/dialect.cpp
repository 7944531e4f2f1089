// The dialect and dbt-version vocabularies: text-valued enums whose members are their texts.
#include "cli/dbt/dialect.hpp"

#include "py/enums.hpp"
#include "py/imports.hpp"

namespace kv::cli::dbt::dialect {

namespace {
constexpr const char* kModule = "kestrovan.cli.dbt.dialect";

constexpr std::size_t kDigestLength = 12;

// The longest schema name each warehouse keeps, in UTF-8 bytes (where a warehouse counts
// characters, its bytes are the stricter count); 0: no limit.
std::size_t schema_name_limit(const std::string& dialect) {
    if (dialect == "postgres") return 63;
    if (dialect == "redshift" || dialect == "databricks") return 127;
    if (dialect == "snowflake") return 255;
    if (dialect == "bigquery") return 1024;
    return 0;
}
}  // namespace

std::string fit_schema_name(const std::string& name, py::handle dialect) {
    std::size_t limit = schema_name_limit(py::str(dialect).cast<std::string>());
    if (limit == 0 || name.size() <= limit) return name;
    std::string digest =
        py::str(imports::hashlib().attr("sha256")(py::bytes(name)).attr("hexdigest")())
            .cast<std::string>()
            .substr(0, kDigestLength);
    std::size_t keep = limit - kDigestLength - 1;
    // Never cut inside a character: step back over UTF-8 continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + "_" + digest;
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
