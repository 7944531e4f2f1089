// How the CI bot's requests meet GitHub's refusals and failures: the rate limits it waits out,
// within a bound, the edits it sends again, and the answers after which a write may have been
// carried out all the same.
#pragma once

#include <functional>

#include "py/common.hpp"

namespace kv::cli::ci::github_requests {

// Seconds that one request may spend in all waiting, for GitHub's rate limits to pass and before
// an edit is sent again.
inline constexpr double RATE_LIMIT_WAIT_BOUND = 60.0;

// The result of `request`, one call of the GitHub client (a read, a whole listing, or a write).
// When GitHub refuses it for a rate limit (403 or 429 with Retry-After, or with
// x-ratelimit-remaining 0 and x-ratelimit-reset; a 429 that says nothing gets a growing pause),
// the call is made again after the wait, as long as the waits of this request stay within
// RATE_LIMIT_WAIT_BOUND; a wait that would pass it is not begun, and the refusal stands, its
// message naming the wait asked for and the bound. A refused write was not carried out, so
// sending it again is safe. Any other 403 is an error at once.
py::object with_rate_limit_waits(const std::function<py::object()>& request);

// The result of `edit`, one call of the GitHub client that sets a state and gives the same state
// however often it is sent (a check-run or comment edit). As with_rate_limit_waits, and besides:
// after a server error (500, 502, 503, 504), no answer in time, or a dropped connection, the edit
// is sent again after a pause that grows (1 s, 2 s, 4 s, ...; the Retry-After of the answer when
// it gives one), within the same bound. After each pause `holds` reads GitHub back: when it shows
// the state already set, the edit is done and None is returned. A read that fails shows nothing.
// When the bound is reached the last error stands.
py::object with_resends(const std::function<py::object()>& edit,
                        const std::function<bool()>& holds);

// The HTTP status of GitHub's answer that `e` reports; 0 when `e` is no answer of GitHub's.
int github_status(const py::error_already_set& e);

// Whether `e` is GitHub's refusal of a request for a rate limit that says when to try again.
bool is_rate_limited(const py::error_already_set& e);

// Whether a write that failed with `e` may have been carried out all the same: its answer did not
// come in time, the connection dropped once the request was sent (reset, closed without an
// answer, a broken answer), or GitHub answered with a server error (a 502 or 504 often comes
// after the write was done).
bool may_have_been_done(const py::error_already_set& e);

}  // namespace kv::cli::ci::github_requests
