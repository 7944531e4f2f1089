// The CI step base: identity, the registered check run, and the status and output requests that
// every step sends through it (one `edit` of the check run each).
#include "cli/ci/steps/base.hpp"

#include <string>

#include "cli/ci/github_models.hpp"
#include "cli/ci/github_requests.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::steps::base {

namespace {

constexpr const char* kCutAtStart = "\xE2\x80\xA6\n";  // "…" and a line feed: earlier text left out
constexpr const char* kCutAtEnd = "\n\xE2\x80\xA6";    // a line feed and "…": later text left out

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The byte offset in UTF-8 `text` at which its character number `n` (from 0) begins; its size
// when it has no more characters.
std::size_t byte_offset_of_char(const std::string& text, std::size_t n) {
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        if (is_continuation_byte(text[at])) continue;
        if (n == 0) return at;
        --n;
    }
    return text.size();
}

std::size_t measured(const std::string& text, Measure measure) {
    return measure == Measure::utf8_bytes ? text.size() : utils::strings::char_count(text);
}

py::object require_check_run(const BaseCIStep& step) {
    if (step.check_run.is_none())
        err::exception("The CI step " + py::str(step.name).cast<std::string>() +
                       " has no registered check run");
    return step.check_run;
}

// Whether the check run as GitHub holds it has every field of `fields` (of the output, every key
// sent) as sent.
bool holds_fields(const py::object& check_run, const py::dict& fields) {
    py::dict held = read_check_run(check_run);
    for (auto [key, value] : fields) {
        if (!held.contains(key)) return false;
        py::object now = held[key];
        if (py::isinstance<py::dict>(value)) {
            if (!py::isinstance<py::dict>(now)) return false;
            py::dict part = py::reinterpret_borrow<py::dict>(now);
            for (auto [inner, inner_value] : py::reinterpret_borrow<py::dict>(value))
                if (!part.contains(inner) || !py::object(part[inner]).equal(inner_value))
                    return false;
        } else if (!now.equal(value)) {
            return false;
        }
    }
    return true;
}

// One edit of the step's check run with `fields` (edit_check_run), within an edit's bound, its
// conclusion and output noted as sent first.
void send_edit(BaseCIStep& step, const py::dict& fields) {
    note_sent(step, fields);
    edit_check_run(require_check_run(step), fields, github_requests::EDIT_BOUND);
}

py::object status(const char* member) { return github_models::GithubCheckStatus().attr(member); }
py::object conclusion(const char* member) {
    return github_models::GithubCheckConclusion().attr(member);
}

void complete(BaseCIStep& step, py::object with) {
    try {
        send_edit(step, py::dict("status"_a = status("COMPLETED"), "conclusion"_a = with));
    } catch (py::error_already_set& e) {
        if (github_requests::may_have_been_done(e)) step.completion_unsure = true;
        throw;
    }
    step.concluded = true;
}

// `text` (secrets redacted) cut, keeping its end, so that it fits a check run's text together
// with the fences that `wrap` puts around it: the fence depends on the text kept, so the cut is
// made again when a longer fence leaves less room.
template <typename Wrap>
py::str wrapped_in_fences(py::handle text, Wrap wrap, Py_ssize_t limit = CHECK_RUN_TEXT_BYTES) {
    py::str clean(utils::strings::redact(py::str(text).cast<std::string>()));
    Py_ssize_t room = limit - 6;
    while (true) {
        py::str kept = fit_github_text(clean, room > 0 ? room : 0, Measure::utf8_bytes, true);
        std::string body = kept.cast<std::string>();
        std::string whole = wrap(utils::strings::code_fence(body), body);
        Py_ssize_t over = static_cast<Py_ssize_t>(whole.size()) - limit;
        if (over <= 0 || room <= 0) return py::str(whole);
        room -= over;
    }
}

void update_github_check_output(BaseCIStep& step, py::object title, py::object summary,
                                py::object text) {
    // What GitHub would refuse (too long) or must never see (a token) is fixed before it is kept.
    if (py::isinstance<py::str>(summary)) summary = fit_check_run_text(summary);
    bool with_text = !text.is_none() && utils::strings::has_text(text);
    if (with_text) text = fit_check_run_text(text);
    step.title = title;
    step.summary = summary;
    if (with_text) step.text = text;
    py::dict output;
    output["title"] = title;
    output["summary"] = summary;
    if (with_text) output["text"] = text;
    send_edit(step, py::dict("output"_a = output));
}

}  // namespace

void note_sent(BaseCIStep& step, const py::dict& fields) {
    if (fields.contains("conclusion")) step.sent_conclusion = fields["conclusion"];
    if (fields.contains("output")) step.sent_output = fields["output"];
}

py::dict read_check_run(const py::object& check_run) {
    py::tuple answer =
        check_run.attr("requester").attr("requestJsonAndCheck")("GET", check_run.attr("url"));
    return answer[1];
}

void edit_check_run(const py::object& check_run, const py::dict& fields, double bound) {
    github_requests::with_resends(
        github_requests::request_name("PATCH", check_run),
        [&] { return check_run.attr("edit")(**fields); },
        [&] { return holds_fields(check_run, fields); }, github_requests::answer_wait(check_run),
        bound);
}

bool may_hold_completion(BaseCIStep& step, const py::object& check_run) {
    if (step.concluded) return true;
    py::object run = check_run.is_none() ? step.check_run : check_run;
    bool completed = false;
    try {
        completed =
            py::object(read_check_run(run).attr("get")("status")).equal(status("COMPLETED"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Unread: only a completion sent before can be there.
        return step.completion_unsure;
    }
    if (completed) step.concluded = true;
    return completed;
}

py::str fit_github_text(py::handle text, Py_ssize_t limit, Measure measure, bool keep_end) {
    std::string clean = utils::strings::redact(py::str(text).cast<std::string>());
    std::size_t length = measured(clean, measure);
    std::size_t room = limit > 0 ? static_cast<std::size_t>(limit) : 0;
    if (length <= room) return py::str(clean);
    const std::string marker = keep_end ? kCutAtStart : kCutAtEnd;
    std::size_t marker_length = measured(marker, measure);
    std::size_t keep = room > marker_length ? room - marker_length : 0;
    // Where the kept part begins (keeping the end) or ends (keeping the start), in bytes.
    std::size_t at = keep_end ? length - keep : keep;
    if (measure == Measure::characters) at = byte_offset_of_char(clean, at);
    // A character that the cut would split is left out whole.
    while (at > 0 && at < clean.size() && is_continuation_byte(clean[at])) at += keep_end ? 1 : -1;
    if (keep_end) return py::str(marker + clean.substr(at));
    return py::str(clean.substr(0, at) + marker);
}

py::str fenced(py::handle text, Py_ssize_t limit) {
    return wrapped_in_fences(
        text,
        [](const std::string& fence, const std::string& body) {
            std::string open = body.starts_with('`') ? fence + " " : fence;
            std::string close = body.ends_with('`') ? " " + fence : fence;
            return open + body + close;
        },
        limit);
}

py::str code_block(py::handle text) {
    return wrapped_in_fences(text, [](const std::string& fence, const std::string& body) {
        return fence + "\n" + body + "\n" + fence;
    });
}

void start(const py::object& self) {
    try {
        self.attr("on_start")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void run_notice_check(py::object self, const NoticeCheck& texts) {
    start(self);
    self.attr("update_github_check_output")("title"_a = texts.title, "summary"_a = texts.first);
    // Looked up at call time, so that the wait can be replaced.
    imports::time().attr("sleep")(texts.wait);
    self.attr("update_github_check_output")("title"_a = texts.title, "summary"_a = texts.second);
    self.attr("on_complete")("conclusion"_a = conclusion("SKIPPED"));
}

void register_base(py::module_& m) {
    py::class_<BaseCIStep> cls(m, "BaseCIStep", py::dynamic_attr());
    cls.def(py::init([](hints::Text id, hints::Text name) {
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
            [](BaseCIStep& step, hints::CheckRun check_run) {
                step.check_run = std::move(check_run);
            },
            "check_run"_a)
        .def("run",
             [](py::object, py::KWArgs<hints::Anything>) {
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             })
        .def("on_success", [](BaseCIStep& step) { complete(step, conclusion("SUCCESS")); })
        .def(
            "on_complete",
            [](BaseCIStep& step,
               hints::Named<"kestrovan.cli.ci.github_models.GithubCheckConclusion"> with) {
                complete(step, std::move(with));
            },
            "conclusion"_a)
        .def(
            "on_start",
            [](BaseCIStep& step) { send_edit(step, py::dict("status"_a = status("IN_PROGRESS"))); })
        .def("on_fail", [](BaseCIStep& step) { complete(step, conclusion("FAILURE")); })
        .def("update_github_check_output",
             hints::typed<void(BaseCIStep&, hints::OptionalText, hints::OptionalText,
                               hints::OptionalText)>(&update_github_check_output),
             "title"_a, "summary"_a, "text"_a = py::none());
    // The named inputs that `run` takes, for a compiled `run` whose signature Python cannot read.
    cls.attr("run_inputs") = py::tuple();
}

}  // namespace kv::cli::ci::steps::base
