// What the source files of kestrovan.cli.ci.checks.slim_ci share: the profile patch of the CI
// schema, and the schemas dbt derives from it, which the build fits its name to and the drop
// removes. Not for callers outside the module: they include cli/ci/checks/slim_ci.hpp.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/ci/checks/slim_ci.hpp"
#include "py/common.hpp"

namespace kv::cli::ci::checks::slim_ci {

// --- the build (build.cpp) --------------------------------------------------------------------

py::object schema_patch_table(py::handle ci_schema);

// --- the schemas dbt derives from the CI schema (schemas.cpp) ---------------------------------

std::vector<py::object> relation_nodes(py::handle manifest);
std::set<std::string> custom_schemas(const std::vector<py::object>& nodes);
std::optional<std::string> longest(const std::set<std::string>& customs);
std::optional<std::string> fitted_ci_schema(const std::string& ci_schema, py::handle dialect,
                                            const std::set<std::string>& customs);
py::object parsed_for_ci(py::object after, py::handle ci_schema);

}  // namespace kv::cli::ci::checks::slim_ci
