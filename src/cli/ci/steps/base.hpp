// The CI step base: one CI step bound to one GitHub check run (kestrovan.cli.ci.steps.base).
#pragma once

#include <cstddef>

#include "cli/hints.hpp"
#include "py/common.hpp"

namespace kv::cli::ci::steps::base {

// GitHub refuses a check-run summary or text longer than this many bytes (UTF-8), and a comment
// body longer than this many characters (code points).
inline constexpr Py_ssize_t CHECK_RUN_TEXT_BYTES = 65535;
inline constexpr Py_ssize_t COMMENT_BODY_CHARACTERS = 65536;

struct BaseCIStep {
    hints::Text id;
    hints::Text name;
    hints::OptionalText title = py::none();
    hints::OptionalText summary = py::none();
    hints::OptionalText text = py::none();
    hints::Optional<hints::CheckRun> check_run = py::none();
    // Whether GitHub took a completion of the check run (a conclusion): the bot completes the
    // check runs still open on the way out of a failed or stopped run, and leaves these alone.
    bool concluded = false;
    // Whether a completion was sent that GitHub may have taken without saying so (its answer was
    // a server error, late or lost): a completion sent later must not replace it unseen.
    bool completion_unsure = false;
    // The conclusion (a GithubCheckConclusion) and the output record sent last for the check run,
    // whether or not GitHub took them, None before the first: a twin of the check run (a create
    // GitHub stored late) is completed with them, without reading back what GitHub holds.
    py::object sent_conclusion = py::none();
    py::object sent_output = py::none();
};

// Whether GitHub may hold a completion of the step's check run: one that it took, or one sent
// whose outcome is unknown, unless a read of the check run (through `check_run`, or the step's own
// handle when None) shows it open. A completion sent afterwards leaves such a check run alone, so
// that a result GitHub has is never replaced by a worse one.
bool may_hold_completion(BaseCIStep& step, const py::object& check_run = py::none());

// The check run as GitHub holds it now, read afresh through its client (its fields as GitHub's JSON
// has them).
py::dict read_check_run(const py::object& check_run);

// Notes `fields` (a completion's or an output's named arguments) as sent for the step's check run.
void note_sent(BaseCIStep& step, const py::dict& fields);

// One edit of `check_run` with `fields` (an edit's named arguments), through GitHub's rate limits.
// An edit sets a state, so after GitHub's passing failures (a server error, no answer, a dropped
// connection, an answer that is no JSON) it is sent again, unless the check run reads back as
// edited already; the whole edit ends within `bound` (at most github_requests::EDIT_BOUND), each
// request counted at the check run's client's wait for an answer.
void edit_check_run(const py::object& check_run, const py::dict& fields, double bound);

// The step's `on_start`, looked up on `self`. "In progress" only decorates a check run, whose
// completion tells the check's outcome: a request GitHub did not take in the end (its error) does
// not stop the step, which goes on to its work and completion. A stop passes.
void start(const py::object& self);

// How a limit on a text counts it.
enum class Measure { utf8_bytes, characters };

// `text` within `limit` as `measure` counts it: unchanged when it fits, otherwise its start (or,
// with `keep_end`, its end), cut between two characters, behind a marker that shows the cut.
// Registered secrets are redacted first, so nothing this returns can carry a token.
py::str fit_github_text(py::handle text, Py_ssize_t limit, Measure measure, bool keep_end = false);

// A check run's summary or text as GitHub takes it (CHECK_RUN_TEXT_BYTES).
inline py::str fit_check_run_text(py::handle text, bool keep_end = false) {
    return fit_github_text(text, CHECK_RUN_TEXT_BYTES, Measure::utf8_bytes, keep_end);
}

// A comment body as GitHub takes it (COMMENT_BODY_CHARACTERS).
inline py::str fit_comment_body(py::handle text) {
    return fit_github_text(text, COMMENT_BODY_CHARACTERS, Measure::characters);
}

// The fence (utils::strings::code_fence) + the text + the fence within `limit` bytes (GitHub's
// limit for a check run's text unless room is kept for more), keeping the end of the text (where
// dbt's output says what went wrong). Registered secrets are redacted. A backtick at either end of
// the text is kept apart from the fence by a space, so that the two do not make one longer run.
py::str fenced(py::handle text, Py_ssize_t limit = CHECK_RUN_TEXT_BYTES);

// The text as a code block of its own lines: the fence, a line feed, the text, a line feed and the
// fence, within GitHub's limit for a check run's text (keeping the end), secrets redacted.
py::str code_block(py::handle text);

// The texts of a step that reports it is running, shows `first` for `wait` seconds, then `second`,
// and ends skipped: the checks that stand for features enabled in the cloud dashboard.
struct NoticeCheck {
    const char* id;
    const char* title;  // the check run's name and the title of both outputs
    const char* first;
    int wait;
    const char* second;
};

void run_notice_check(py::object self, const NoticeCheck& texts);

// Registers `Step` (a BaseCIStep subtype of its own) as the notice check `texts` under `name`.
template <typename Step>
void register_notice_check(py::module_& m, const char* name, const NoticeCheck& texts) {
    py::class_<Step, BaseCIStep>(m, name, py::dynamic_attr())
        .def(py::init([texts] {
            Step step;
            step.id = py::str(texts.id);
            step.name = py::str(texts.title);
            return step;
        }))
        .def("run", [texts](py::object self) { run_notice_check(std::move(self), texts); });
}

void register_base(py::module_& m);

}  // namespace kv::cli::ci::steps::base
