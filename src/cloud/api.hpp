// Client of the vendor's cloud service: artifact upload and download and workflow runs, one HTTP
// request per operation, the answer handed back as received (kestrovan.cloud.api).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cloud::api {

inline constexpr const char* API_URL_SETTING = "KESTROVAN_CLOUD_API_URL";

// The service's base URL from its setting; none when the setting is unset or empty.
py::object configured_api_url();

// Raise the error that names the missing setting unless a base URL is configured. `purpose` ends
// the message ("to download artifacts").
void require_api_url(const std::string& purpose);

class KestrovanCloudAPI {
  public:
    KestrovanCloudAPI(std::string org, std::string token);

    py::object upload_artifacts(const std::string& ref, py::object file_buffer) const;
    py::object get_artifacts(const std::string& artifact_id) const;
    py::object get_latest_artifacts() const;
    py::object create_workflow_run(const std::string& job_key) const;

    py::object api_url;
    py::object artifacts_url;
    py::object workflow_run_url;
    std::string org;
    std::string token;

  private:
    py::object send(const char* operation, const char* verb, const py::object& url,
                    py::kwargs options, double read_seconds) const;
};

// The class KestrovanCloudAPI, looked up in its module (so a stand-in put there is used).
py::object KestrovanCloudAPI_class();

void register_api(py::module_& m);

}  // namespace kv::cloud::api
