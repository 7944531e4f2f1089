// CI artifacts exchange with the cloud service (kestrovan.cloud.artifacts).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cloud::artifacts {

// Docs generated with compilation, the target directory zipped into "artifacts.zip" in the working
// directory (replacing an earlier one only once the new one is whole) and uploaded; the archive
// stays. The service's JSON answer; a refused upload is an error naming the HTTP status.
py::object save_artifacts(const std::string& org, const std::string& ref, const std::string& token,
                          py::object dbt_project);

// The latest archive (or the one by id) downloaded into `target_filepath` and unpacked there;
// returns `target_filepath`. A refused download is an error naming the HTTP status.
py::str get_artifacts(const std::string& token, const std::string& org, py::str target_filepath,
                      py::object artifact_id = py::none(), bool unzip = true);

void register_artifacts(py::module_& m);

}  // namespace kv::cloud::artifacts
