// How the CI bot's requests meet GitHub's refusals and failures: rate limits waited out within a
// bound, reads and edits sent again, the answers after which a write may have been carried out all
// the same, and failures named by their request.
#include "cli/ci/github_requests.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::ci::github_requests {

namespace {

// The shortest wait before a request is sent again: a "Retry-After: 0" or a reset time already
// passed must not make the request a tight loop.
constexpr double kShortestWait = 1.0;
// GitHub asks for a wait of at least a minute after a refusal for its rate limits that says
// neither Retry-After nor when the limit resets (its secondary limits, above all).
constexpr double kUnsaidRateLimitWait = 60.0;
// The seconds PyGithub waits for an answer unless told otherwise.
constexpr double kClientDefaultWait = 15.0;

bool is_github_error(const py::error_already_set& e) {
    return e.matches(imports::github().attr("GithubException"));
}

// The value of the answer's header `name` (case-insensitive), if it has one.
std::optional<std::string> header(const py::error_already_set& e, const std::string& name) {
    py::object headers = py::getattr(e.value(), "headers", py::none());
    if (!py::isinstance<py::dict>(headers)) return std::nullopt;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(headers)) {
        std::string text = str_of(key);
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (text == name) return str_of(value);
    }
    return std::nullopt;
}

// A header's value as a number of seconds (or a time), when it is one.
std::optional<double> number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end == nullptr || *end != '\0' || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

// A wait before a request is sent again, and what set it: GitHub's answer ("Retry-After", the
// rate limit's reset), or, when the answer says nothing, a pause of the bot's own.
struct Wait {
    double seconds;
    const char* asked_by;  // nullptr for a pause of the bot's own
};

// The wait GitHub asks for before the refused request is sent again: Retry-After, the time until
// the exhausted rate limit resets, or, for a refusal for a rate limit that says neither (an
// exhausted limit without its reset, or a 403 for a secondary limit), a minute. None when the
// answer is no rate limit, or a 429 that says nothing of when to try again.
std::optional<Wait> asked_wait(const py::error_already_set& e) {
    int status = github_status(e);
    if (status != 403 && status != 429) return std::nullopt;
    if (auto seconds = number(header(e, "retry-after"))) return Wait{*seconds, "Retry-After"};
    std::optional<std::string> remaining = header(e, "x-ratelimit-remaining");
    bool exhausted = remaining && number(remaining) == 0.0;
    std::optional<double> reset = number(header(e, "x-ratelimit-reset"));
    if (exhausted && reset) {
        // Looked up at call time, like the wait itself, so that a test can set the clock.
        double now = imports::time().attr("time")().cast<double>();
        // The reset falls somewhere within its second.
        return Wait{std::max(*reset - now, 0.0) + 1.0, "until its rate limit resets"};
    }
    if (exhausted) return Wait{kUnsaidRateLimitWait, "its rate limit, which is exhausted"};
    if (status == 403 && answered_message(e).find("secondary rate limit") != std::string::npos)
        return Wait{kUnsaidRateLimitWait, "its secondary rate limit"};
    return std::nullopt;
}

// Whether the connection dropped on the way: reset, closed without an answer, or an answer that
// is no HTTP (a bad status line, a body cut short, a body that is no JSON).
bool is_dropped_connection(const py::error_already_set& e) {
    py::object exceptions = imports::requests().attr("exceptions");
    for (const char* name : {"ConnectionError", "ChunkedEncodingError", "ContentDecodingError"})
        if (e.matches(exceptions.attr(name))) return true;
    return e.matches(PyExc_ConnectionError) || e.matches(imports::json().attr("JSONDecodeError"));
}

// The failure of urllib3 that a failure of requests carries, when it carries one: what ended the
// client's tries (the reason of its last retry), or the failure itself; None otherwise.
py::object urllib3_failure(const py::object& failure) {
    py::object args = py::getattr(failure, "args", py::tuple());
    if (!py::isinstance<py::tuple>(args) || py::len(args) != 1) return py::none();
    py::object first = py::reinterpret_borrow<py::tuple>(args)[0];
    py::object reason = py::getattr(first, "reason", py::none());
    if (!reason.is_none()) return reason;
    return py::isinstance(first, imports::urllib3_exceptions().attr("HTTPError")) ? first
                                                                                  : py::none();
}

// Whether the request got no answer in time: on its only try, or on the last of the client's
// tries (which requests reports as a failed connection). A refused connection is no time-out.
bool timed_out(const py::error_already_set& e) {
    py::object exceptions = imports::requests().attr("exceptions");
    if (e.matches(exceptions.attr("Timeout"))) return true;
    if (!e.matches(exceptions.attr("ConnectionError"))) return false;
    py::object cause = urllib3_failure(e.value());
    py::object urllib3 = imports::urllib3_exceptions();
    return py::isinstance(cause, urllib3.attr("TimeoutError")) &&
           !py::isinstance(cause, urllib3.attr("NewConnectionError"));
}

// What ended a request that got no answer, or no whole one, in the words of the failure that ended
// it, without the client's wording around them and without the host: urllib3 puts its connection
// pool ("HTTPConnectionPool(host='…', port=…)") or its connection in front of its message.
py::str words_without_host(const py::object& failure) {
    py::object cause = urllib3_failure(failure);
    if (cause.is_none()) cause = failure;
    py::object text = py::getattr(cause, "_message", py::none());
    if (!py::isinstance<py::str>(text)) {
        py::object args = py::getattr(cause, "args", py::tuple());
        bool urllib3_pair =
            py::isinstance(cause, imports::urllib3_exceptions().attr("HTTPError")) &&
            py::isinstance<py::tuple>(args) && py::len(args) == 2 &&
            py::isinstance<py::str>(py::reinterpret_borrow<py::tuple>(args)[1]);
        text = urllib3_pair ? py::object(py::reinterpret_borrow<py::tuple>(args)[1])
                            : py::object(py::str(cause));
    }
    py::object sub = imports::re().attr("sub");
    text = sub(R"(HTTPS?ConnectionPool\(host=[^)]*\)(: )?)", "", text);
    text = sub(R"(<[\w.]*HTTPS?Connection object at 0x[0-9a-fA-F]+>(: |, )?)", "", text);
    return sub(R"(Connection to \S+ timed out)", "Connection timed out", text);
}

// Whether the client could not read the answer: its body was cut short (a connection dropped
// mid-body) or is no JSON (a body that ends early within the length it gave).
bool is_unreadable_answer(const py::error_already_set& e) {
    py::object exceptions = imports::requests().attr("exceptions");
    return e.matches(exceptions.attr("ChunkedEncodingError")) ||
           e.matches(exceptions.attr("ContentDecodingError")) ||
           e.matches(imports::json().attr("JSONDecodeError"));
}

// Whether an edit that failed with `e` is worth sending again: GitHub's passing failures.
bool is_passing_failure(const py::error_already_set& e) {
    int status = github_status(e);
    return status == 500 || status == 502 || status == 503 || status == 504 || timed_out(e) ||
           is_dropped_connection(e);
}

// Whole seconds, rounded up, as a person reads them.
std::string seconds_text(double seconds) {
    return std::to_string(static_cast<long long>(std::ceil(seconds))) + " s";
}

// At most this many characters of what came back are shown in a failure.
constexpr Py_ssize_t kShownCharacters = 500;

// `text` cut to kShownCharacters, with a "…" where it was cut.
py::str shown(const py::object& text) {
    py::str whole(text);
    if (py::len(whole) <= static_cast<std::size_t>(kShownCharacters)) return whole;
    return py::str(py::str(whole[py::slice(0, kShownCharacters, 1)]).cast<std::string>() +
                   "\xE2\x80\xA6");
}

// The failure `e` said again as `said_again`, caused by it; `e` itself when it cannot be. A failure
// on the way to GitHub (no answer, a dropped connection) stands alone: the client's failures behind
// it name the host in their words (its connection pool, its connection), and a trace prints them
// all; what it says again holds their words without the host.
[[noreturn]] void raise_instead(py::error_already_set& e, py::object said_again) {
    if (is_github_error(e) || e.matches(imports::json().attr("JSONDecodeError"))) {
        said_again.attr("__cause__") = e.value();
    } else {
        said_again.attr("__cause__") = py::none();
        said_again.attr("__suppress_context__") = true;
    }
    PyErr_SetObject(py::type::handle_of(said_again).ptr(), said_again.ptr());
    throw py::error_already_set();
}

// The failure `e` of `request`, said again so that it names the request (and `why` it was not
// sent again, when given) before what came back: the same type, with the same status, answer and
// headers for GitHub's refusals. What came back is shown to kShownCharacters. An interrupt or an
// exit request passes untouched.
[[noreturn]] void fail_naming(py::error_already_set& e, const std::string& request,
                              const std::string& why = {}) {
    if (!e.matches(PyExc_Exception)) throw e;
    std::string head = why.empty() ? request : request + ": " + why;
    py::object failure = e.value();
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(failure));
    py::object said_again;
    try {
        if (is_github_error(e)) {
            py::object data = failure.attr("data");
            py::object answered = py::isinstance<py::dict>(data)
                                      ? py::object(data.attr("get")("message"))
                                      : py::object(py::none());
            // The client's message is mostly the answer's own, which the answer shows.
            py::object message = py::getattr(failure, "message", py::none());
            if (utils::strings::has_text(message) && !message.equal(answered))
                head += ": " + str_of(shown(message));
            py::str text(imports::json().attr("dumps")(data));
            if (!shown(text).equal(text))
                data = py::isinstance<py::str>(answered)
                           ? py::object(py::dict("message"_a = shown(answered)))
                           : py::object(shown(text));
            said_again = type(failure.attr("status"), data, failure.attr("headers"), head);
        } else if (e.matches(imports::json().attr("JSONDecodeError"))) {
            // Python words the position itself after the message.
            std::string message = head + ": an answer that is no JSON (" +
                                  str_of(py::repr(shown(failure.attr("doc")))) +
                                  "): " + str_of(failure.attr("msg"));
            said_again = type(message, failure.attr("doc"), failure.attr("pos"));
        } else {
            const char* what = timed_out(e)               ? "no answer in time"
                               : is_unreadable_answer(e)  ? "the answer was cut short"
                               : is_dropped_connection(e) ? "the connection dropped"
                                                          : nullptr;
            std::string message = head + (what != nullptr ? std::string(": ") + what : "") + ": " +
                                  str_of(shown(words_without_host(failure)));
            if (e.matches(imports::requests().attr("exceptions").attr("RequestException")))
                said_again = type(message, "request"_a = failure.attr("request"),
                                  "response"_a = failure.attr("response"));
            else
                said_again = type(message);
        }
    } catch (py::error_already_set&) {
        throw e;  // a failure that cannot be said again stands as it is
    }
    raise_instead(e, said_again);
}

// Why GitHub's refusal `e` was not sent again: the wait it asked for, `wait`, after `waited`
// seconds of its kind already, would pass `bound`.
std::string past_bound(const Wait& wait, double waited, double bound) {
    std::string why =
        wait.asked_by != nullptr
            ? "GitHub asked to wait " + seconds_text(wait.seconds) + " (" + wait.asked_by +
                  ") before this request is sent again"
            : "GitHub refused this request as too many, without saying when to try again, and "
              "the next pause would be " +
                  seconds_text(wait.seconds);
    why += waited > 0
               ? "; after the " + seconds_text(waited) + " waited already, that passes the " +
                     seconds_text(bound) + " a request may wait"
               : ", longer than the " + seconds_text(bound) + " a request may wait";
    return why;
}

// How a call is sent again after a failure.
enum class Kind {
    write,  // a create: never sent again but after a rate limit's refusal
    read,   // read again after an answer the client could not read
    edit,   // sent again after GitHub's passing failures, unless read back as done
};

double now() { return imports::time().attr("monotonic")().cast<double>(); }

// What bounds one call: the seconds it may take in all, its requests (each counted at
// `longest_try`), pauses and read-backs included.
struct Limits {
    double bound = std::numeric_limits<double>::infinity();
    double longest_try = 0;
};

// One request through GitHub's rate limits and, by its kind, its passing failures. For an edit,
// `holds` reads it back, and `refusal_passes` says which refusals pass too.
py::object send(const std::string& request, const std::function<py::object()>& call, Kind kind,
                const Limits& limits, const std::function<bool()>* holds = nullptr,
                const std::function<bool(const py::error_already_set&)>* refusal_passes = nullptr) {
    // The waits GitHub asked for, and the pauses of the bot's own, each within its bound.
    double waited = 0;
    double paused = 0;
    // The seconds the call's requests took and its pauses, counted as asked (the pause can be
    // replaced).
    double spent = 0;
    double pause = kShortestWait;
    while (true) {
        double sent = now();
        try {
            return call();
        } catch (py::error_already_set& e) {
            spent += now() - sent;
            std::optional<Wait> wait = asked_wait(e);
            bool passing = is_passing_failure(e) ||
                           (refusal_passes != nullptr && *refusal_passes && (*refusal_passes)(e));
            bool again = !wait && ((kind == Kind::edit && passing) ||
                                   (kind == Kind::read && is_unreadable_answer(e)));
            if (again && kind == Kind::edit) {
                // A server that is down for a while may say for how long.
                if (auto seconds = number(header(e, "retry-after")))
                    wait = Wait{*seconds, "Retry-After"};
            }
            if (!wait && (again || github_status(e) == 429)) {
                // Too many requests without a word on when to try again, or a passing failure: a
                // pause that grows.
                wait = Wait{pause, nullptr};
                pause *= 2;
            }
            if (!wait) fail_naming(e, request);
            double seconds = std::max(wait->seconds, kShortestWait);
            bool asked = wait->asked_by != nullptr;
            double& so_far = asked ? waited : paused;
            double bound = asked ? RATE_LIMIT_WAIT_BOUND : PAUSE_BOUND;
            if (so_far + seconds > bound) {
                if (again) fail_naming(e, request);  // GitHub's last failure is the one to report
                fail_naming(e, request, past_bound(*wait, so_far, bound));
            }
            // The next round: the pause, a read-back of an edit after a passing failure, and the
            // request sent again.
            int requests = again && kind == Kind::edit ? 2 : 1;
            if (spent + seconds + requests * limits.longest_try > limits.bound)
                fail_naming(e, request);
            // Looked up at call time, so that the wait can be replaced.
            imports::time().attr("sleep")(seconds);
            so_far += seconds;
            spent += seconds;
            if (again && kind == Kind::edit) {
                // An edit that GitHub carried out before it failed to say so is not sent again.
                double asked = now();
                bool done = (*holds)();
                spent += now() - asked;
                if (done) return py::none();
            }
        }
    }
}

// A success whose body is no JSON object or array fails as a body that is no JSON.
py::object checked_answer(py::object answer) {
    py::tuple parts = answer;
    int status = py::isinstance<py::int_>(parts[0]) ? parts[0].cast<int>() : 0;
    if (status < 200 || status >= 300 || status == 204) return answer;
    py::object body = parts[2];
    if (py::isinstance<py::bytes>(body)) body = body.attr("decode")("utf-8", "replace");
    if (!py::isinstance<py::str>(body)) return answer;  // a stream, read by its caller
    py::object json = imports::json();
    py::object value = json.attr("loads")(body);  // no JSON: its JSONDecodeError
    if (!py::isinstance<py::dict>(value) && !py::isinstance<py::list>(value)) {
        PyErr_SetObject(
            json.attr("JSONDecodeError").ptr(),
            json.attr("JSONDecodeError")("Expecting an object or an array", body, 0).ptr());
        throw py::error_already_set();
    }
    return answer;
}

}  // namespace

int github_status(const py::error_already_set& e) {
    if (!is_github_error(e)) return 0;
    py::object status = py::getattr(e.value(), "status", py::none());
    return py::isinstance<py::int_>(status) ? status.cast<int>() : 0;
}

bool is_rate_limited(const py::error_already_set& e) { return asked_wait(e).has_value(); }

std::string answered_message(const py::error_already_set& e) {
    if (!is_github_error(e)) return {};
    py::object data = py::getattr(e.value(), "data", py::none());
    if (!py::isinstance<py::dict>(data)) return {};
    py::object message = data.attr("get")("message");
    if (!py::isinstance<py::str>(message)) return {};
    return str_of(message.attr("lower")());
}

std::string request_name(const char* method, const py::object& github_object) {
    std::string path;
    try {
        py::object split = imports::urllib_parse().attr("urlsplit");
        path = str_of(split(github_object.attr("url")).attr("path"));
        std::string base =
            str_of(split(github_object.attr("requester").attr("base_url")).attr("path"));
        while (base.ends_with('/')) base.pop_back();
        if (!base.empty() && path.starts_with(base + "/")) path.erase(0, base.size());
    } catch (py::error_already_set& e) {
        // An object that is no client's does not say where it is: the method alone.
        if (!e.matches(PyExc_Exception)) throw;
        return method;
    }
    return std::string(method) + " " + path;
}

Deadline::Deadline(double seconds) : until_(now() + seconds) {}

double Deadline::left() const { return until_ - now(); }

Allowance::Allowance(double bound, double longest_try)
    : started_(now()), bound_(bound), longest_try_(longest_try) {}

bool Allowance::fits(double seconds, int requests) const {
    return now() - started_ + unwaited_ + seconds + requests * longest_try_ <= bound_;
}

void Allowance::pause(double seconds) {
    double before = now();
    imports::time().attr("sleep")(seconds);
    unwaited_ += std::max(seconds - (now() - before), 0.0);
}

void refuse_answers_without_json(const py::object& requester) {
    if (!py::hasattr(requester, "requestJson")) return;
    // Held weakly: the requester keeps this function, which must not keep the requester.
    py::weakref held(requester);
    requester.attr("requestJson") = py::cpp_function([held](py::args args, py::kwargs kwargs) {
        py::object self = held();
        if (self.is_none()) err::exception("The GitHub client is gone");
        return checked_answer(py::type::handle_of(self).attr("requestJson")(self, *args, **kwargs));
    });
}

py::object with_rate_limit_waits(const std::string& request,
                                 const std::function<py::object()>& call) {
    return send(request, call, Kind::write, Limits{});
}

py::object with_rereads(const std::string& request, const std::function<py::object()>& read,
                        double bound, double longest_try) {
    return send(request, read, Kind::read, Limits{bound, longest_try});
}

py::object with_resends(const std::string& request, const std::function<py::object()>& edit,
                        const std::function<bool()>& holds, double longest_try, double bound,
                        const std::function<bool(const py::error_already_set&)>& refusal_passes) {
    // A read-back that fails shows nothing; the edit is then sent again.
    std::function<bool()> read_back = [&]() {
        try {
            return holds();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    return send(request, edit, Kind::edit, Limits{std::min(bound, EDIT_BOUND), longest_try},
                &read_back, &refusal_passes);
}

double answer_wait(const py::object& github_object) {
    try {
        py::object seconds = github_object.attr("requester").attr("kwargs")["timeout"];
        if (py::isinstance<py::int_>(seconds) || py::isinstance<py::float_>(seconds))
            return seconds.cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // A client that does not say: PyGithub's own default.
    return kClientDefaultWait;
}

bool may_have_been_done(const py::error_already_set& e) {
    if (timed_out(e) || is_dropped_connection(e)) return true;
    int status = github_status(e);
    return status >= 500 && status <= 599;
}

}  // namespace kv::cli::ci::github_requests
