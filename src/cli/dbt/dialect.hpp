// The dialect and dbt-version vocabularies (kestrovan.cli.dbt.dialect).
#pragma once

#include "py/common.hpp"

namespace kv::cli::dbt::dialect {

void register_dialect(py::module_& m);

// The enum classes, looked up in their module.
py::object DBTDialect();
py::object DBTVersion();

}  // namespace kv::cli::dbt::dialect
