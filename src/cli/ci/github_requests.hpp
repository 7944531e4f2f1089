// How the CI bot's requests meet GitHub's refusals: the rate limits it waits out, within a bound,
// and the answers after which a write may have been carried out all the same.
#pragma once

#include <functional>

#include "py/common.hpp"

namespace kv::cli::ci::github_requests {

// Seconds that one request may spend in all waiting for GitHub's rate limits to pass.
inline constexpr double RATE_LIMIT_WAIT_BOUND = 60.0;

// The result of `request`, one call of the GitHub client (a read, a whole listing, or a write).
// When GitHub refuses it for a rate limit (403 or 429 with Retry-After, or with
// x-ratelimit-remaining 0 and x-ratelimit-reset; a 429 that says nothing gets a growing pause),
// the call is made again after the wait, as long as the waits of this request stay within
// RATE_LIMIT_WAIT_BOUND; a wait that would pass it is not begun, and the refusal stands. A refused
// write was not carried out, so sending it again is safe. Any other 403 is an error at once.
py::object with_rate_limit_waits(const std::function<py::object()>& request);

// The HTTP status of GitHub's answer that `e` reports; 0 when `e` is no answer of GitHub's.
int github_status(const py::error_already_set& e);

// Whether `e` is GitHub's refusal of a request for a rate limit that says when to try again.
bool is_rate_limited(const py::error_already_set& e);

// Whether a write that failed with `e` may have been carried out all the same: its answer did not
// come in time, or GitHub answered with a server error (a 502 or 504 often comes after the write
// was done).
bool may_have_been_done(const py::error_already_set& e);

}  // namespace kv::cli::ci::github_requests
