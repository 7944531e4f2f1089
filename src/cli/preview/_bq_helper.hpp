// BigQuery column listings and dry runs through the client held by dbt's BigQuery connection
// (kestrovan.cli.preview._bq_helper).
#pragma once

#include "py/common.hpp"

namespace kv::cli::preview::bq_helper {

std::string bq_error_parse(py::handle error);
py::tuple bq_dry_run(py::object proj, py::object query);
py::tuple bq_describe(py::object proj, const std::string& relation_name);

void register_bq_helper(py::module_& m);

}  // namespace kv::cli::preview::bq_helper
