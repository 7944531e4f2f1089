// The editor of dbt schema YAML files behind write-yaml (kestrovan.cli.modify_yaml).
#pragma once

#include "py/common.hpp"

namespace kv::cli::modify_yaml {

// Apply a Base64 JSON change set {"modelName", "description"?, "changes"} to the models of a
// schema YAML file; none or empty text leaves the file unopened.
void modify_yaml(const std::string& yaml_file_path, py::object modifications_data);

// The whole content of a change-set file, which must be UTF-8 text (Base64 is plain ASCII).
py::object read_change_set_file(py::object path);

void register_modify_yaml(py::module_& m);

}  // namespace kv::cli::modify_yaml
