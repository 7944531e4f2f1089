// Dropping a warehouse schema through a temporary dbt macro (kestrovan.cli.dbt.utils).
#pragma once

#include <string>
#include <vector>

#include "py/common.hpp"

namespace kv::cli::dbt::utils {

// Whether `name` holds only ASCII letters, digits and underscores: the names that may go into
// the drop's SQL.
bool is_plain_name(const std::string& name);
// What the drop says of a name it refuses.
std::string drop_refusal(const std::string& name);

py::tuple delete_schema(py::object proj, const std::string& schema, bool dry_run = false);

// Drops the schemas `names`, each exactly as given (none fitted to the warehouse's limit), in one
// dbt run; every name must be plain. Returns (dbt's output, "", success).
py::tuple drop_schemas(py::object proj, const std::vector<std::string>& names, bool dry_run);

void register_utils(py::module_& m);

}  // namespace kv::cli::dbt::utils
