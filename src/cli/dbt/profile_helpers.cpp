// Patch tables for temporary changes of a dbt profile target. A table maps a dialect to the target
// keys to rewrite; a DBTDialect member and its text find the same entry.
#include "cli/dbt/profile_helpers.hpp"

#include <string>

#include "cli/dbt/dialect.hpp"
#include "py/imports.hpp"
#include "py/typing.hpp"

namespace kv::cli::dbt::profile_helpers {

namespace {
constexpr const char* kModule = "kestrovan.cli.dbt.profile_helpers";

py::dict entry(py::object value, py::object alternative_keys, bool add_if_missing) {
    py::dict out;
    out["value"] = std::move(value);
    if (!alternative_keys.is_none()) out["alternative_keys"] = std::move(alternative_keys);
    out["add_if_missing"] = add_if_missing;
    return out;
}
}  // namespace

py::object SCHEMA_HELPER() { return imports::module(kModule).attr("SCHEMA_HELPER"); }
py::object MAXIMUM_BYTES_BILLED() { return imports::module(kModule).attr("MAXIMUM_BYTES_BILLED"); }

void register_profile_helpers(py::module_& m) {
    py::object dialects = dialect::DBTDialect();
    py::object bigquery = dialects.attr("BIGQUERY");

    py::dict schema_helper;
    for (auto member : dialects) {
        if (member.equal(bigquery)) continue;
        py::dict set;
        set["schema"] = entry(py::str(""), py::none(), false);
        schema_helper[member.attr("value")] = set;
    }
    py::dict bigquery_set;
    py::list alternatives;
    alternatives.append("schema");
    bigquery_set["dataset"] = entry(py::str(""), alternatives, false);
    schema_helper[bigquery] = bigquery_set;
    m.attr("SCHEMA_HELPER") = schema_helper;

    py::dict maximum_bytes;
    py::dict billed;
    billed["maximum_bytes_billed"] = entry(py::int_(1), py::list(), true);
    maximum_bytes[bigquery] = billed;
    m.attr("MAXIMUM_BYTES_BILLED") = maximum_bytes;
    // Dialect (its text or its member), target key, then the entry's fields.
    for (const char* table : {"SCHEMA_HELPER", "MAXIMUM_BYTES_BILLED"})
        typing::declare(m, table, "dict[str, dict[str, dict[str, typing.Any]]]");
}

}  // namespace kv::cli::dbt::profile_helpers
