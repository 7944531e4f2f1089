// The Slim CI check step: builds what the pull request changed, reports the outcome on its check
// run and in the pull-request comment, and concludes success or failure.
#include "cli/ci/steps/slim_ci.hpp"

#include <string>

#include "cli/ci/steps/base.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::steps::slim_ci {

namespace {

// The build and its report are looked up at call time, so that they can be substituted.
constexpr const char* kChecks = "kestrovan.cli.ci.checks.slim_ci";
constexpr const char* kTitle = "Slim CI";
constexpr const char* kCommentPrefix = "Slim CI Results:\n";

struct SlimCICheck : base::BaseCIStep {};

void report_failure(py::object& self, py::handle detail) {
    std::string title = py::str(self.attr("name")).cast<std::string>() + " failed";
    py::str fenced = base::fenced(detail);
    self.attr("update_github_check_output")("title"_a = title, "summary"_a = fenced,
                                            "text"_a = fenced);
}

void run(py::object self, py::object transition, py::object ci_schema, py::object retry,
         py::object create_comment) {
    self.attr("on_start")();
    try {
        py::object checks = imports::module(kChecks);
        py::object result = checks.attr("run_slim_ci")(transition, ci_schema, retry);
        py::object dbt_output = result[py::int_(0)];
        py::object run_results = transition.attr("after").attr("get_run_results")();
        if (!run_results.is_none() && kv::truth(run_results)) {
            // A check run's output is limited in bytes, a comment in characters.
            py::object report = checks.attr("get_slim_ci_summary")(transition, "in_bytes"_a = true);
            self.attr("update_github_check_output")("title"_a = kTitle, "summary"_a = report);
            py::object comment = checks.attr("get_slim_ci_summary")(transition);
            create_comment(kCommentPrefix + py::str(comment).cast<std::string>());
            if (kv::truth(checks.attr("get_slim_ci_success")(transition))) {
                self.attr("on_success")();
                return;
            }
        }
        report_failure(self, dbt_output);
        self.attr("on_fail")();
    } catch (py::error_already_set& e) {
        // An interrupt or an exit request passes untouched; any other error fails the check run,
        // unless GitHub may hold the success sent before the error (its answer was lost): a
        // result GitHub has is never replaced by a worse one.
        if (!e.matches(PyExc_Exception)) throw;
        auto& step = self.cast<base::BaseCIStep&>();
        if (!(step.completion_unsure && base::may_hold_completion(step))) {
            self.attr("on_fail")();
            report_failure(self, py::str(e.value()));
        }
        throw;
    }
}

}  // namespace

void register_slim_ci(py::module_& m) {
    py::class_<SlimCICheck, base::BaseCIStep> cls(m, "SlimCICheck", py::dynamic_attr());
    cls.def(py::init([] {
           SlimCICheck step;
           step.id = py::str("slim_ci");
           step.name = py::str(kTitle);
           return step;
       }))
        .def("run",
             hints::typed<void(py::object, hints::Transition, hints::Text, hints::Flag,
                               hints::As<py::typing::Callable<void(py::str)>>)>(&run),
             "transition"_a, "ci_schema"_a, "retry"_a, "create_comment"_a);
    cls.attr("run_inputs") = py::make_tuple("transition", "ci_schema", "retry", "create_comment");
}

}  // namespace kv::cli::ci::steps::slim_ci
