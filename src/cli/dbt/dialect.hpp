// The dialect and dbt-version vocabularies (kestrovan.cli.dbt.dialect).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "py/common.hpp"

namespace kv::cli::dbt::dialect {

void register_dialect(py::module_& m);

// The enum classes, looked up in their module.
py::object DBTDialect();
py::object DBTVersion();

// The longest schema name the warehouse of `dialect` keeps, in UTF-8 bytes; 0 where it has none.
std::size_t schema_name_limit(py::handle dialect);

// `name` as a schema name that the warehouse of `dialect` keeps whole, with room left for
// `reserve` more bytes after it (the suffixes of the schemas dbt derives from it): unchanged when
// it fits; otherwise its head, cut to leave room, followed by "_" and the first 12 hex digits of
// the SHA-256 of the whole name, so that long names sharing a head stay apart. Empty when the room
// left is too small even for that shortened form. Whatever creates a schema from a name and
// whatever drops it both go through this.
std::optional<std::string> fit_schema_name(const std::string& name, py::handle dialect,
                                           std::size_t reserve);
// The same without a reserve, which always fits.
std::string fit_schema_name(const std::string& name, py::handle dialect);

}  // namespace kv::cli::dbt::dialect
