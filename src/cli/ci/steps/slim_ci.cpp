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
constexpr const char* kCommentNotWritten =
    "The comment on the pull request could not be written:\n\n";

struct SlimCICheck : base::BaseCIStep {};

// The failure output: the fenced `detail` as summary and text, and after the text, when given,
// `note` (what else went wrong), for which room is kept.
void report_failure(py::object& self, py::handle detail, const py::object& note = py::none()) {
    std::string title = py::str(self.attr("name")).cast<std::string>() + " failed";
    py::str summary = base::fenced(detail);
    py::object text = summary;
    if (!note.is_none()) {
        std::string after = "\n\n" + str_of(note);
        auto room = base::CHECK_RUN_TEXT_BYTES - static_cast<Py_ssize_t>(after.size());
        text = py::str(str_of(base::fenced(detail, room)) + after);
    }
    self.attr("update_github_check_output")("title"_a = title, "summary"_a = summary,
                                            "text"_a = text);
}

// Writes the pull request's comment. A comment that cannot be written (GitHub refused it, or it
// stayed unwritten through the bot's resending) does not change the build's result: the words
// that say so for the check run's text, or None when it was written. A stop passes.
py::object write_comment(const py::object& create_comment, const std::string& text) {
    try {
        create_comment(text);
        return py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(kCommentNotWritten + str_of(base::code_block(py::str(e.value()))));
    }
}

void run(py::object self, py::object transition, py::object ci_schema, py::object retry,
         py::object create_comment) {
    base::start(self);
    try {
        py::object checks = imports::module(kChecks);
        py::object result = checks.attr("run_slim_ci")(transition, ci_schema, retry);
        py::object dbt_output = result[py::int_(0)];
        py::object run_results = transition.attr("after").attr("get_run_results")();
        py::object not_written = py::none();
        if (!run_results.is_none() && kv::truth(run_results)) {
            // A check run's output is limited in bytes, a comment in characters.
            py::object report = checks.attr("get_slim_ci_summary")(transition, "in_bytes"_a = true);
            self.attr("update_github_check_output")("title"_a = kTitle, "summary"_a = report);
            py::object comment = checks.attr("get_slim_ci_summary")(transition);
            not_written = write_comment(create_comment,
                                        kCommentPrefix + py::str(comment).cast<std::string>());
            if (!not_written.is_none())
                self.attr("update_github_check_output")("title"_a = kTitle, "summary"_a = report,
                                                        "text"_a = not_written);
            if (kv::truth(checks.attr("get_slim_ci_success")(transition))) {
                self.attr("on_success")();
                return;
            }
        }
        report_failure(self, dbt_output, not_written);
        self.attr("on_fail")();
    } catch (py::error_already_set& e) {
        // An interrupt or an exit request passes untouched; any other error fails the check run,
        // unless a completion of it ended without an answer: that edit has had its bound, GitHub
        // may hold what it sent, and the bot's way out reads the check run before it completes it.
        // A result GitHub has is never replaced by a worse one.
        if (!e.matches(PyExc_Exception)) throw;
        if (!self.cast<base::BaseCIStep&>().completion_unsure) {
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
