// Four-stage health check of a dbt project. Each stage prints straight to standard output; the
// first stage whose dbt run fails (by its success flag alone) stops the check with its message.
#include "cli/ci/checks/dbt_health.hpp"

#include <functional>
#include <string>

#include "cli/hints.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::checks::dbt_health {

namespace {

void say(py::handle text) { imports::builtins().attr("print")(text); }

void stage(const std::string& name, const std::function<py::tuple()>& run) {
    say(py::str("Running dbt " + name + "..."));
    py::tuple result = run();
    if (py::bool_(result[2]).cast<bool>()) {
        say(py::str("✅ dbt " + name + " successful"));
        say(result[0]);
        return;
    }
    say(py::str("❌ dbt " + name + " failed"));
    say(result[0]);
    say(result[1]);
    err::exception("dbt " + name + " failed");
}

py::list words(const char* word) {
    py::list out;
    out.append(word);
    return out;
}

}  // namespace

void run_dbt_health_check(py::object dbt_project) {
    stage("debug", [&] { return py::tuple(dbt_project.attr("run_dbt_command")(words("debug"))); });
    stage("deps", [&] { return py::tuple(dbt_project.attr("run_dbt_command")(words("deps"))); });
    stage("parse", [&] { return py::tuple(dbt_project.attr("dbt_parse")()); });
    stage("docs generate",
          [&] { return py::tuple(dbt_project.attr("dbt_docs_generate")("compile"_a = false)); });
}

void register_dbt_health(py::module_& m) {
    m.def("run_dbt_health_check", hints::typed<void(hints::Project)>(&run_dbt_health_check),
          "dbt_project"_a);
}

}  // namespace kv::cli::ci::checks::dbt_health
