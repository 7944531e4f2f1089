// How the CI bot's requests meet GitHub's refusals and failures: rate limits waited out within a
// bound, edits sent again, and the answers after which a write may have been carried out all the
// same.
#include "cli/ci/github_requests.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "py/imports.hpp"

namespace kv::cli::ci::github_requests {

namespace {

// The shortest wait before a request is sent again: a "Retry-After: 0" or a reset time already
// passed must not make the request a tight loop.
constexpr double kShortestWait = 1.0;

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

// The wait GitHub asks for before the refused request is sent again: Retry-After, or the time
// until the exhausted rate limit resets. None when the answer is no rate limit or says nothing of
// when to try again.
std::optional<Wait> asked_wait(const py::error_already_set& e) {
    int status = github_status(e);
    if (status != 403 && status != 429) return std::nullopt;
    if (auto seconds = number(header(e, "retry-after"))) return Wait{*seconds, "Retry-After"};
    std::optional<std::string> remaining = header(e, "x-ratelimit-remaining");
    std::optional<double> reset = number(header(e, "x-ratelimit-reset"));
    if (remaining && number(remaining) == 0.0 && reset) {
        // Looked up at call time, like the wait itself, so that a test can set the clock.
        double now = imports::time().attr("time")().cast<double>();
        // The reset falls somewhere within its second.
        return Wait{std::max(*reset - now, 0.0) + 1.0, "until its rate limit resets"};
    }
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

bool timed_out(const py::error_already_set& e) {
    return e.matches(imports::requests().attr("exceptions").attr("Timeout"));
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

// GitHub's refusal `e`, said again with the wait it asked for, `wait`, and the bound that the
// wait, after `waited` seconds already, would pass: the refusal alone does not say why the
// request was not sent again. Same type, status, answer and headers as `e`, caused by it.
[[noreturn]] void refuse_past_bound(py::error_already_set& e, const Wait& wait, double waited) {
    std::string why =
        wait.asked_by != nullptr
            ? "GitHub asked to wait " + seconds_text(wait.seconds) + " (" + wait.asked_by +
                  ") before this request is sent again"
            : "GitHub refused this request as too many, without saying when to try again, and "
              "the next pause would be " +
                  seconds_text(wait.seconds);
    why += waited > 0
               ? "; after the " + seconds_text(waited) + " waited already, that passes the " +
                     seconds_text(RATE_LIMIT_WAIT_BOUND) + " a request may wait"
               : ", longer than the " + seconds_text(RATE_LIMIT_WAIT_BOUND) + " a request may wait";
    py::object refused = e.value();
    py::object said_again;
    try {
        said_again = py::type::handle_of(refused)(refused.attr("status"), refused.attr("data"),
                                                  refused.attr("headers"), why);
        said_again.attr("__cause__") = refused;
    } catch (py::error_already_set&) {
        throw e;  // a refusal that cannot be said again stands as it is
    }
    PyErr_SetObject(py::type::handle_of(said_again).ptr(), said_again.ptr());
    throw py::error_already_set();
}

// One request through GitHub's rate limits and, with `holds` (an edit), its passing failures.
py::object send(const std::function<py::object()>& request, const std::function<bool()>* holds) {
    double waited = 0;
    double pause = kShortestWait;
    while (true) {
        try {
            return request();
        } catch (py::error_already_set& e) {
            std::optional<Wait> wait = asked_wait(e);
            bool resend = holds != nullptr && !wait && is_passing_failure(e);
            if (resend) {
                // A server that is down for a while may say for how long.
                if (auto seconds = number(header(e, "retry-after")))
                    wait = Wait{*seconds, "Retry-After"};
            }
            if (!wait && (resend || github_status(e) == 429)) {
                // Too many requests without a word on when to try again, or a passing failure: a
                // pause that grows.
                wait = Wait{pause, nullptr};
                pause *= 2;
            }
            if (!wait) throw;
            double seconds = std::max(wait->seconds, kShortestWait);
            if (waited + seconds > RATE_LIMIT_WAIT_BOUND) {
                if (resend) throw;  // GitHub's last failure is the one to report
                refuse_past_bound(e, *wait, waited);
            }
            // Looked up at call time, so that the wait can be replaced.
            imports::time().attr("sleep")(seconds);
            waited += seconds;
            // An edit that GitHub carried out before it failed to say so is not sent again.
            if (resend && (*holds)()) return py::none();
        }
    }
}

}  // namespace

int github_status(const py::error_already_set& e) {
    if (!is_github_error(e)) return 0;
    py::object status = py::getattr(e.value(), "status", py::none());
    return py::isinstance<py::int_>(status) ? status.cast<int>() : 0;
}

bool is_rate_limited(const py::error_already_set& e) { return asked_wait(e).has_value(); }

py::object with_rate_limit_waits(const std::function<py::object()>& request) {
    return send(request, nullptr);
}

py::object with_resends(const std::function<py::object()>& edit,
                        const std::function<bool()>& holds) {
    // A read-back that fails shows nothing; the edit is then sent again.
    std::function<bool()> shown = [&]() {
        try {
            return holds();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    };
    return send(edit, &shown);
}

bool may_have_been_done(const py::error_already_set& e) {
    if (timed_out(e) || is_dropped_connection(e)) return true;
    int status = github_status(e);
    return status >= 500 && status <= 599;
}

}  // namespace kv::cli::ci::github_requests
