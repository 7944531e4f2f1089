// The dialect and dbt-version vocabularies: text-valued enums whose members are their texts.
#include "cli/dbt/dialect.hpp"

#include "py/enums.hpp"
#include "py/imports.hpp"

namespace kv::cli::dbt::dialect {

namespace {
constexpr const char* kModule = "kestrovan.cli.dbt.dialect";

constexpr std::size_t kDigestLength = 12;
// The shortest shortened form: one byte of the head, "_" and the digest.
constexpr std::size_t kShortestFitted = kDigestLength + 2;
}  // namespace

// Where a warehouse counts characters, its bytes are the stricter count.
std::size_t schema_name_limit(py::handle dialect) {
    std::string text = py::str(dialect);
    if (text == "postgres") return 63;
    if (text == "redshift" || text == "databricks") return 127;
    if (text == "snowflake") return 255;
    if (text == "bigquery") return 1024;
    return 0;
}

std::optional<std::string> fit_schema_name(const std::string& name, py::handle dialect,
                                           std::size_t reserve) {
    std::size_t limit = schema_name_limit(dialect);
    if (limit == 0 || name.size() + reserve <= limit) return name;
    if (reserve > limit || limit - reserve < kShortestFitted) return std::nullopt;
    std::string digest =
        py::str(imports::hashlib().attr("sha256")(py::bytes(name)).attr("hexdigest")())
            .cast<std::string>()
            .substr(0, kDigestLength);
    std::size_t keep = limit - reserve - kDigestLength - 1;
    // Never cut inside a character: step back over UTF-8 continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + "_" + digest;
}

std::string fit_schema_name(const std::string& name, py::handle dialect) {
    return *fit_schema_name(name, dialect, 0);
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
