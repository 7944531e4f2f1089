// The CI step base: identity, the registered check run, and the status and output requests that
// every step sends through it (one `edit` of the check run each).
#include "cli/ci/steps/base.hpp"

#include <string>

#include "cli/ci/github_models.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::steps::base {

namespace {

constexpr const char* kCutAtStart = "\xE2\x80\xA6\n";  // "…" and a line feed: earlier text left out
constexpr const char* kCutAtEnd = "\n\xE2\x80\xA6";    // a line feed and "…": later text left out

py::object require_check_run(const BaseCIStep& step) {
    if (step.check_run.is_none())
        err::exception("The CI step " + py::str(step.name).cast<std::string>() +
                       " has no registered check run");
    return step.check_run;
}

py::object status(const char* member) { return github_models::GithubCheckStatus().attr(member); }
py::object conclusion(const char* member) {
    return github_models::GithubCheckConclusion().attr(member);
}

void complete(BaseCIStep& step, py::object with) {
    require_check_run(step).attr("edit")("status"_a = status("COMPLETED"), "conclusion"_a = with);
    step.concluded = true;
}

// `text` (secrets redacted) cut, keeping its end, so that it fits `limit` characters together with
// the fences that `wrap` puts around it: the fence depends on the text kept, so the cut is made
// again when a longer fence leaves less room.
template <typename Wrap>
py::str wrapped_in_fences(py::handle text, Wrap wrap) {
    py::str clean(utils::strings::redact(py::str(text).cast<std::string>()));
    Py_ssize_t room = GITHUB_TEXT_LIMIT - 6;
    while (true) {
        py::str kept = fit_github_text(clean, room > 0 ? room : 0, true);
        std::string body = kept.cast<std::string>();
        std::string whole = wrap(utils::strings::code_fence(body), body);
        Py_ssize_t over =
            static_cast<Py_ssize_t>(utils::strings::char_count(whole)) - GITHUB_TEXT_LIMIT;
        if (over <= 0 || room <= 0) return py::str(whole);
        room -= over;
    }
}

void update_github_check_output(BaseCIStep& step, py::object title, py::object summary,
                                py::object text) {
    // What GitHub would refuse (too long) or must never see (a token) is fixed before it is kept.
    if (py::isinstance<py::str>(summary)) summary = fit_github_text(summary);
    bool with_text = !text.is_none() && utils::strings::has_text(text);
    if (with_text) text = fit_github_text(text);
    step.title = title;
    step.summary = summary;
    if (with_text) step.text = text;
    py::dict output;
    output["title"] = title;
    output["summary"] = summary;
    if (with_text) output["text"] = text;
    require_check_run(step).attr("edit")("output"_a = output);
}

}  // namespace

py::str fit_github_text(py::handle text, Py_ssize_t limit, bool keep_end) {
    py::str clean(utils::strings::redact(py::str(text).cast<std::string>()));
    Py_ssize_t length = PyUnicode_GetLength(clean.ptr());
    if (length < 0) throw py::error_already_set();
    if (length <= limit) return clean;
    const Py_ssize_t marker = 2;
    Py_ssize_t keep = limit > marker ? limit - marker : 0;
    Py_ssize_t from = keep_end ? length - keep : 0;
    PyObject* part = PyUnicode_Substring(clean.ptr(), from, from + keep);
    if (part == nullptr) throw py::error_already_set();
    std::string kept = py::reinterpret_steal<py::str>(part).cast<std::string>();
    return py::str(keep_end ? kCutAtStart + kept : kept + kCutAtEnd);
}

py::str fenced(py::handle text) {
    return wrapped_in_fences(text, [](const std::string& fence, const std::string& body) {
        std::string open = body.starts_with('`') ? fence + " " : fence;
        std::string close = body.ends_with('`') ? " " + fence : fence;
        return open + body + close;
    });
}

py::str code_block(py::handle text) {
    return wrapped_in_fences(text, [](const std::string& fence, const std::string& body) {
        return fence + "\n" + body + "\n" + fence;
    });
}

void run_notice_check(py::object self, const NoticeCheck& texts) {
    self.attr("on_start")();
    self.attr("update_github_check_output")("title"_a = texts.title, "summary"_a = texts.first);
    // Looked up at call time, so that the wait can be replaced.
    imports::time().attr("sleep")(texts.wait);
    self.attr("update_github_check_output")("title"_a = texts.title, "summary"_a = texts.second);
    self.attr("on_complete")("conclusion"_a = conclusion("SKIPPED"));
}

void register_base(py::module_& m) {
    py::class_<BaseCIStep> cls(m, "BaseCIStep", py::dynamic_attr());
    cls.def(py::init([](py::object id, py::object name) {
                return BaseCIStep{std::move(id), std::move(name)};
            }),
            "id"_a, "name"_a)
        .def_readwrite("id", &BaseCIStep::id)
        .def_readwrite("name", &BaseCIStep::name)
        .def_readwrite("title", &BaseCIStep::title)
        .def_readwrite("summary", &BaseCIStep::summary)
        .def_readwrite("text", &BaseCIStep::text)
        .def_readwrite("check_run", &BaseCIStep::check_run)
        .def(
            "register_check_run",
            [](BaseCIStep& step, py::object check_run) { step.check_run = std::move(check_run); },
            "check_run"_a)
        .def("run",
             [](py::object, py::kwargs) {
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             })
        .def("on_success", [](BaseCIStep& step) { complete(step, conclusion("SUCCESS")); })
        .def(
            "on_complete",
            [](BaseCIStep& step, py::object with) { complete(step, std::move(with)); },
            "conclusion"_a)
        .def("on_start",
             [](const BaseCIStep& step) {
                 require_check_run(step).attr("edit")("status"_a = status("IN_PROGRESS"));
             })
        .def("on_fail", [](BaseCIStep& step) { complete(step, conclusion("FAILURE")); })
        .def("update_github_check_output", &update_github_check_output, "title"_a, "summary"_a,
             "text"_a = py::none());
    // The named inputs that `run` takes, for a compiled `run` whose signature Python cannot read.
    cls.attr("run_inputs") = py::tuple();
}

}  // namespace kv::cli::ci::steps::base
