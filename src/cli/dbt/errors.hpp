// Detection of dbt failures in dbt's standard output by marker phrases (kestrovan.cli.dbt.errors).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "py/common.hpp"

namespace kv::cli::dbt::errors {

// Markers in the order every test looks for them.
inline constexpr std::array<std::string_view, 4> MARKERS = {"Runtime Error", "Compilation Error",
                                                            "Dependency Error", "Database Error"};

// The CommandResult mapping {"success", "stdout", "stderr"}, in that key order.
py::dict command_result(bool success, py::object stdout_value, py::object stderr_value);

bool has_dbt_error(const std::optional<std::string>& text);
std::optional<std::string> extract_dbt_error(const std::optional<std::string>& text);
// The CommandResult mapping {"success", "stdout", "stderr"}, with the error text moved to "stderr"
// for a failed run whose error text is empty and whose output holds a marker.
// "stdout" may also be a sub-command's payload (a list of records), which holds no marker.
py::dict adj_dbt_output(bool success, py::object stdout_value, py::object stderr_value);

// The message of a failed dbt run: dbt's own error message where its output marks one, else the
// run's error text, else its whole output (stripped).
std::string failure_message(const std::string& output, const std::string& error_text);

void register_errors(py::module_& m);

}  // namespace kv::cli::dbt::errors
