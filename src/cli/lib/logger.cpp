// Logging facade of the CI flows.
#include "cli/lib/logger.hpp"

#include "py/imports.hpp"

namespace kv::cli::lib::logger {

namespace {

// Treats an unset variable and one set to the empty string alike: both give none. So
// KESTROVAN_LOGTAIL_HOST="" gives none, and the handler is then built with no host argument.
py::object env_setting(const char* name) {
    py::object value = imports::os().attr("environ").attr("get")(name);
    if (value.is_none() || py::len(py::str(value)) == 0) return py::none();
    return value;
}

}  // namespace

Logger::Logger(std::string org_id) : org(std::move(org_id)) {
    py::object logging = imports::logging();
    // getLogger returns the same object for the same name. Every Logger therefore shares one
    // underlying logger, and each construction resets its level and handlers for all of them.
    logger = logging.attr("getLogger")(LOGGER_NAME);
    logger.attr("setLevel")(logging.attr("INFO"));
    // Emptying the handler list first keeps handlers from piling up when Logger is built again,
    // for instance by start_up and then from Python with an organisation id.
    logger.attr("handlers") = py::list();
    // Without a source token nothing is shipped: only the standard-output handler is installed.
    py::object token = env_setting(TOKEN_SETTING);
    if (!token.is_none()) {
        py::object handler_cls = imports::logtail().attr("LogtailHandler");
        py::object host = env_setting(HOST_SETTING);
        // The host is passed only when it is set, so otherwise the handler uses its own default.
        py::object handler = host.is_none()
                                 ? handler_cls("source_token"_a = token)
                                 : handler_cls("source_token"_a = token, "host"_a = host);
        logger.attr("addHandler")(handler);
    }
    logger.attr("addHandler")(logging.attr("StreamHandler")(imports::sys().attr("stdout")));
}

// The record is emitted inside a logging-service context that tags it with org. __exit__ runs on
// both the normal and the error path, so a Python error raised by the call never leaves the
// context entered. "exception" maps to error with exc_info, which attaches the exception currently
// being handled.
void Logger::log(const char* method, const std::string& message) const {
    py::dict org_field;
    org_field["id"] = org;
    py::object scope = imports::logtail().attr("context")("org"_a = org_field);
    scope.attr("__enter__")();
    try {
        if (std::string(method) == "exception")
            logger.attr("error")(message, "exc_info"_a = true);
        else
            logger.attr(method)(message);
    } catch (py::error_already_set&) {
        scope.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    scope.attr("__exit__")(py::none(), py::none(), py::none());
}

void Logger::info(const std::string& message) const { log("info", message); }
void Logger::error(const std::string& message) const { log("error", message); }
void Logger::exception(const std::string& message) const { log("exception", message); }

// The empty organisation id gives records an org field whose id is empty.
void start_up(py::handle owner) { owner.attr("logger") = py::cast(Logger("")); }

void register_logger(py::module_& m) {
    py::class_<Logger>(m, "Logger")
        .def(py::init<std::string>(), "org"_a)
        .def_readonly("org", &Logger::org)
        .def_readonly("logger", &Logger::logger)
        .def("info", &Logger::info, "message"_a)
        .def("error", &Logger::error, "message"_a)
        .def("exception", &Logger::exception, "message"_a);
}

}  // namespace kv::cli::lib::logger
