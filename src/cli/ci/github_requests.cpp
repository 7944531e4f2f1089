// How the CI bot's requests meet GitHub's refusals: rate limits waited out within a bound, and the
// answers after which a write may have been carried out all the same.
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

// The seconds GitHub asks to wait before the refused request is sent again: Retry-After, or the
// time until the exhausted rate limit resets. None when the answer is no rate limit or says
// nothing of when to try again.
std::optional<double> asked_wait(const py::error_already_set& e) {
    int status = github_status(e);
    if (status != 403 && status != 429) return std::nullopt;
    if (auto seconds = number(header(e, "retry-after"))) return *seconds;
    std::optional<std::string> remaining = header(e, "x-ratelimit-remaining");
    std::optional<double> reset = number(header(e, "x-ratelimit-reset"));
    if (remaining && number(remaining) == 0.0 && reset) {
        // Looked up at call time, like the wait itself, so that a test can set the clock.
        double now = imports::time().attr("time")().cast<double>();
        // The reset falls somewhere within its second.
        return std::max(*reset - now, 0.0) + 1.0;
    }
    return std::nullopt;
}

}  // namespace

int github_status(const py::error_already_set& e) {
    if (!is_github_error(e)) return 0;
    py::object status = py::getattr(e.value(), "status", py::none());
    return py::isinstance<py::int_>(status) ? status.cast<int>() : 0;
}

bool is_rate_limited(const py::error_already_set& e) { return asked_wait(e).has_value(); }

py::object with_rate_limit_waits(const std::function<py::object()>& request) {
    double waited = 0;
    double unguided = kShortestWait;
    while (true) {
        try {
            return request();
        } catch (py::error_already_set& e) {
            std::optional<double> wait = asked_wait(e);
            if (!wait && github_status(e) == 429) {
                // Too many requests, without a word on when to try again: a pause that grows.
                wait = unguided;
                unguided *= 2;
            }
            if (!wait) throw;
            double seconds = std::max(*wait, kShortestWait);
            if (waited + seconds > RATE_LIMIT_WAIT_BOUND) throw;
            // Looked up at call time, so that the wait can be replaced.
            imports::time().attr("sleep")(seconds);
            waited += seconds;
        }
    }
}

bool may_have_been_done(const py::error_already_set& e) {
    if (e.matches(imports::requests().attr("exceptions").attr("Timeout"))) return true;
    int status = github_status(e);
    return status >= 500 && status <= 599;
}

}  // namespace kv::cli::ci::github_requests
