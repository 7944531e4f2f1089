// The dialect and dbt-version vocabularies (kestrovan.cli.dbt.dialect).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cli::dbt::dialect {

void register_dialect(py::module_& m);

// The enum classes, looked up in their module.
py::object DBTDialect();
py::object DBTVersion();

// `name` as a schema name that the warehouse of `dialect` keeps whole: unchanged when its UTF-8
// bytes fit the dialect's name limit; otherwise its head, cut to leave room, followed by "_" and
// the first 12 hex digits of the SHA-256 of the whole name, so that long names sharing a head stay
// apart. Whatever creates a schema from a name and whatever drops it both go through this.
std::string fit_schema_name(const std::string& name, py::handle dialect);

}  // namespace kv::cli::dbt::dialect
