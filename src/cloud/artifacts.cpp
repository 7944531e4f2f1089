// CI artifacts exchange with the cloud service.
#include "cloud/artifacts.hpp"

#include "cli/lib/logger.hpp"
#include "py/imports.hpp"

namespace kv::cloud::artifacts {

void bring_up() {
    py::module_ m = py::reinterpret_borrow<py::module_>(imports::module("kestrovan.cloud.artifacts"));
    m.attr("logger") = py::cast(cli::lib::logger::Logger(""));
}

void register_artifacts(py::module_&) {}

}  // namespace kv::cloud::artifacts
