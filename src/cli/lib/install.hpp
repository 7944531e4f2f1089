// Installing the dbt adapter of a dialect at a dbt release into the running environment
// (kestrovan.cli.lib.install).
#pragma once

#include <string>

#include "py/common.hpp"

namespace kv::cli::lib::install {

struct SetupOutcome {
    std::string error;
    std::string message;
    bool installed;
};

bool is_dbt_installed(py::handle dialect, py::handle version);
// The installation behind setup_dbt, also telling whether the adapter is there afterwards.
SetupOutcome setup_dbt_outcome(py::handle dialect, py::handle version);

void register_install(py::module_& m);

}  // namespace kv::cli::lib::install
