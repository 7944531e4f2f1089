// Logging facade of the CI flows: records go to standard output and, when a source token is set,
// to the log-shipping service tagged with the organisation (kestrovan.cli.lib.logger).
#pragma once

#include <string>

#include "py/common.hpp"
#include "py/typing.hpp"

namespace kv::cli::lib::logger {

inline constexpr const char* LOGGER_NAME = "kestrovan.cli.lib.logger";
inline constexpr const char* TOKEN_SETTING = "KESTROVAN_LOGTAIL_TOKEN";
inline constexpr const char* HOST_SETTING = "KESTROVAN_LOGTAIL_HOST";

class Logger {
  public:
    explicit Logger(std::string org);
    void info(const std::string& message) const;
    void error(const std::string& message) const;
    void exception(const std::string& message) const;

    std::string org;
    typing::Named<"logging.Logger"> logger;

  private:
    void log(const char* method, const std::string& message) const;
};

// Start-up of the process's logging: a Logger with the empty organisation id, kept as the `logger`
// of module `owner`, whose functions log through it. Building it installs the log handlers, so the
// application does this at every start, before any sub-command runs.
void start_up(py::handle owner);

void register_logger(py::module_& m);

}  // namespace kv::cli::lib::logger
