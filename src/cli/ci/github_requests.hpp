// How the CI bot's requests meet GitHub's refusals and failures: the rate limits it waits out,
// within a bound, the reads and edits it sends again, the answers after which a write may have been
// carried out all the same, and the failures, each named by its request.
#pragma once

#include <functional>
#include <limits>
#include <string>

#include "py/common.hpp"

namespace kv::cli::ci::github_requests {

// Seconds that one request may spend in all waiting as GitHub asks, for its rate limits to pass
// (Retry-After, a reset, the minute after a secondary limit): room for that minute twice over and
// more.
inline constexpr double RATE_LIMIT_WAIT_BOUND = 180.0;

// Seconds that one request may spend in all in pauses of the bot's own before it is sent again
// (after a failure that says nothing of when to try again).
inline constexpr double PAUSE_BOUND = 60.0;

// Seconds that one edit may take in all: its first sending, the pauses, the read-backs and the
// edit sent again, each request counted at the longest its client waits for an answer.
inline constexpr double EDIT_BOUND = 240.0;

// Seconds that everything sent on the way out of a run may take in all (the look-ups of check runs
// whose create lost its answer, the reads of open check runs and their completions, with their
// pauses, waits and resends), each request counted at the longest its client waits for an answer.
inline constexpr double WAY_OUT_BOUND = 60.0;

// A stretch of requests with a bound on its time, such as the way out of a run: the seconds left.
class Deadline {
  public:
    explicit Deadline(double seconds);
    double left() const;

  private:
    double until_;
};

// A stretch of requests bounded in time as an edit is, each request still to come counted at
// `longest_try`: the seconds its requests took, and its pauses as long as they were asked to be
// (a pause replaced by one that does not wait counts all the same).
class Allowance {
  public:
    Allowance(double bound, double longest_try);
    // Whether a pause of `seconds` and then `requests` requests can end within the bound.
    bool fits(double seconds, int requests) const;
    // Waits `seconds` (time.sleep, looked up at call time, so that the wait can be replaced).
    void pause(double seconds);

  private:
    double started_;
    double unwaited_ = 0;  // the seconds of the pauses asked that did not pass
    double bound_;
    double longest_try_;
};

// Makes the requests of `requester` (a PyGithub Requester of the bot's own) refuse a success of
// GitHub's whose body is not the JSON object or array that every request of the bot expects: an
// HTML page of GitHub's or of a proxy, an empty body. PyGithub would take it as {"data": body}
// without a word, an object none of whose fields are set. Such an answer fails as a body cut short
// does (json.JSONDecodeError): a read is read again, a create looked up, an edit read back.
void refuse_answers_without_json(const py::object& requester);

// A request as a failure names it: the method and the route below the API's address, without
// host or query ("GET /repos/o/r/pulls/7"), of the URL of `github_object` (a client object that
// knows its URL without a request).
std::string request_name(const char* method, const py::object& github_object);

// The result of `request`, one call of the GitHub client (a whole listing, or a write), named
// `request` (request_name). When GitHub refuses it for a rate limit (403 or 429 with Retry-After,
// or with x-ratelimit-remaining 0 and x-ratelimit-reset; a minute for a 403 for a secondary limit
// or an exhausted one that says no more; a 429 that says nothing gets a growing pause), the call is
// made again after the wait, as long as the waits of this request stay within RATE_LIMIT_WAIT_BOUND
// (its pauses within PAUSE_BOUND); a wait that would pass it is not begun, and the refusal stands,
// its message naming the wait asked for and the bound. A refused write was not carried out, so
// sending it again is safe. Any other 403 is an error at once. An error that ends the call is of
// the type and status of the failure and names the request, what came back and, for a refusal,
// the status; it is caused by the failure.
py::object with_rate_limit_waits(const std::string& request,
                                 const std::function<py::object()>& call);

// The result of `read`, one call of the GitHub client that changes nothing (a read or a listing).
// As with_rate_limit_waits, and besides: an answer that the client could not read (cut short, or
// no JSON: a 200 whose body ends early or is a page of HTML) is read again after a pause that grows
// (1 s, 2 s, 4 s, ...), within PAUSE_BOUND. The client itself tries a read again after a
// server error, no answer in time or a dropped connection. With a `bound`, no pause and read again
// is begun that could end past `bound` seconds from the start, the read counted at `longest_try`.
py::object with_rereads(const std::string& request, const std::function<py::object()>& read,
                        double bound = std::numeric_limits<double>::infinity(),
                        double longest_try = 0);

// The result of `edit`, one call of the GitHub client that sets a state and gives the same state
// however often it is sent (a check-run or comment edit). As with_rate_limit_waits, and besides:
// after a server error (500, 502, 503, 504), no answer in time, or a dropped connection, the edit
// is sent again after a pause that grows (1 s, 2 s, 4 s, ...; the Retry-After of the answer when
// it gives one), within PAUSE_BOUND (a Retry-After, RATE_LIMIT_WAIT_BOUND). After each pause
// `holds` reads GitHub back: when it shows the state already set, the edit is done and None is
// returned. A read that fails shows nothing. The whole edit ends within EDIT_BOUND: a pause,
// read-back and sending again whose requests could together pass it, each taking `longest_try`
// seconds (the time-out of a client that makes one try), is not begun; `bound` (at most EDIT_BOUND)
// is that edit's bound when a stretch of requests with a bound of its own leaves less. When a bound
// is reached the last error stands. A refusal for which `refusal_passes` is true is taken as a
// passing failure too (a refusal of an edit of the bot's own comment, which GitHub may give and
// take back).
py::object with_resends(
    const std::string& request, const std::function<py::object()>& edit,
    const std::function<bool()>& holds, double longest_try, double bound = EDIT_BOUND,
    const std::function<bool(const py::error_already_set&)>& refusal_passes = {});

// The seconds the client of `github_object` waits for an answer, per try.
double answer_wait(const py::object& github_object);

// The HTTP status of GitHub's answer that `e` reports; 0 when `e` is no answer of GitHub's.
int github_status(const py::error_already_set& e);

// Whether `e` is GitHub's refusal of a request for a rate limit: one that says when to try again,
// or a secondary limit or an exhausted one, after which GitHub asks for a minute.
bool is_rate_limited(const py::error_already_set& e);

// The message of GitHub's answer that `e` reports, lower-cased; empty when it gave none.
std::string answered_message(const py::error_already_set& e);

// Whether a write that failed with `e` may have been carried out all the same: its answer did not
// come in time, the connection dropped once the request was sent (reset, closed without an
// answer, a broken answer), or GitHub answered with a server error (a 502 or 504 often comes
// after the write was done).
bool may_have_been_done(const py::error_already_set& e);

}  // namespace kv::cli::ci::github_requests
