// The token's identity and the bot's comment: who the token writes as, which comments are the
// bot's own, and the one summary comment, edited or written.
#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "cli/ci/github_bot/internal.hpp"
#include "cli/ci/github_requests.hpp"
#include "cli/ci/steps/base.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"

namespace kv::cli::ci::github_bot {

namespace {

// GitHub's words for a refusal of GET /user to a GitHub App's token, lower-cased.
constexpr const char* kNotForIntegrations = "resource not accessible by integration";

// Who the token writes as, (login, type). GET /user is asked once per bot, its rate limits waited
// out as any read's. A GitHub App's installation token, an Actions run's included, may not read it
// (GitHub's 403 "Resource not accessible by integration"); what such a token writes is its app's
// `<app-slug>[bot]`, a Bot: the app that a check run of this run names, once one was read, and
// otherwise unknown, (None, "Bot"). Any other refusal is an error: a token taken for an app's by
// mistake would not know its own comment.
py::object token_identity(GithubCIBot& bot) {
    if (bot.identity.is_none()) {
        try {
            bot.identity = github_requests::with_rereads("GET /user", [&] {
                py::object user = fetched(strict_lazy(bot.client).attr("get_user")());
                return py::object(py::make_tuple(user.attr("login"), user.attr("type")));
            });
        } catch (py::error_already_set& e) {
            if (github_requests::github_status(e) != 403 ||
                github_requests::answered_message(e).find(kNotForIntegrations) == std::string::npos)
                throw;
            bot.identity = py::make_tuple(py::none(), kAppType);
        }
    }
    if (py::object(bot.identity[py::int_(0)]).is_none() && !bot.app_login.is_none())
        return py::make_tuple(bot.app_login, kAppType);
    return bot.identity;
}

// Whether `comment` is the bot's: it begins with the header and the token's identity (known)
// wrote it. A comment of anyone else, a person's above all, stays theirs, whatever it begins with.
bool is_bots_comment(py::handle comment, const py::object& identity) {
    const std::string header = HEADER;
    py::object text = comment.attr("body");
    if (!py::isinstance<py::str>(text) || !text.cast<std::string>().starts_with(header))
        return false;
    py::object user = comment.attr("user");
    if (user.is_none()) return false;
    return py::object(user.attr("login")).equal(identity[py::int_(0)]) &&
           py::object(user.attr("type")).equal(identity[py::int_(1)]);
}

// The comments on the pull request for which `wanted` is true, in listing order, listed through
// `issue` within `bound` seconds, each read counted at `longest_try`.
py::list comments_where(GithubCIBot& bot, const py::object& issue,
                        const std::function<bool(py::handle)>& wanted,
                        double bound = std::numeric_limits<double>::infinity(),
                        double longest_try = 0) {
    return github_requests::with_rereads(
        "GET " + issue_route(bot, "/comments"),
        [&] {
            py::list found;
            for (py::handle comment : issue.attr("get_comments")())
                if (wanted(comment)) found.append(comment);
            return py::object(found);
        },
        bound, longest_try);
}

// Whether GitHub refused the edit of a comment: a 403 that is no rate limit, or a 404.
bool refused(const py::error_already_set& e) {
    int status = github_requests::github_status(e);
    return (status == 403 && !github_requests::is_rate_limited(e)) || status == 404;
}

// Edits the bot's own comment `comment` to `body` through `issue` (the pull request's, as a client
// of writes reaches it): an edit like any other, sent again after GitHub's passing failures unless
// it reads back as done, within `bound`. The comment is known to be the token's, so GitHub's
// refusal of the edit passes too; but a refusal after which a read of the comment finds none (404)
// means that it is gone: false, for another comment to show the body.
bool edit_own_comment(const py::object& issue, const py::object& comment, const py::str& body,
                      double bound) {
    py::object id = comment.attr("id");
    bool gone = false;
    try {
        github_requests::with_resends(
            github_requests::request_name("PATCH", comment),
            [&] { return issue.attr("get_comment")(id).attr("edit")(body); },
            [&] {
                // Read through the client of the writes, which makes one try.
                try {
                    py::object now = fetched(issue.attr("get_comment")(id));
                    return py::object(now.attr("body")).equal(body);
                } catch (py::error_already_set& e) {
                    gone = gone || github_requests::github_status(e) == 404;
                    throw;
                }
            },
            github_requests::answer_wait(issue), bound,
            [&](const py::error_already_set& e) { return !gone && refused(e); });
        return true;
    } catch (py::error_already_set& e) {
        if (gone && refused(e)) return false;
        throw;
    }
}

// Deletes the bot's own comment `comment` through `issue`, within `bound`. A delete sets a state
// as an edit does: after GitHub's passing failures it is sent again unless a read finds the comment
// gone, and a comment that is gone already (404) is deleted.
void delete_own_comment(const py::object& issue, const py::object& comment, double bound) {
    py::object id = comment.attr("id");
    try {
        github_requests::with_resends(
            github_requests::request_name("DELETE", comment),
            [&] {
                issue.attr("get_comment")(id).attr("delete")();
                return py::object(py::none());
            },
            [&] {
                try {
                    fetched(issue.attr("get_comment")(id));
                    return false;
                } catch (py::error_already_set& e) {
                    if (github_requests::github_status(e) == 404) return true;
                    throw;
                }
            },
            github_requests::answer_wait(issue), bound);
    } catch (py::error_already_set& e) {
        if (github_requests::github_status(e) != 404) throw;
    }
}

// Brings each of `twins` (comments of the bot's that copy a report it sent) to `body`, then
// deletes it, through `issue`, each request within what `within` leaves: a twin that GitHub will
// not delete (refused, or a wait that does not fit) shows the report beside the one kept, never an
// older one. Best effort: a twin left is deleted by the next run that finds it.
void settle_twins(const py::object& issue, const py::list& twins, const py::str& body,
                  const github_requests::Deadline& within) {
    py::list left;
    for (py::handle twin : twins) {
        py::object comment = py::reinterpret_borrow<py::object>(twin);
        try {
            if (py::object(comment.attr("body")).equal(body) ||
                edit_own_comment(issue, comment, body,
                                 std::min(within.left(), github_requests::EDIT_BOUND)))
                left.append(comment);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            left.append(comment);
        }
    }
    for (py::handle twin : left) {
        try {
            delete_own_comment(issue, py::reinterpret_borrow<py::object>(twin),
                               std::min(within.left(), github_requests::EDIT_BOUND));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

// Of `own`, the bot's comments in listing order, the first shows `body`: the comment the bot
// edits, as later runs do. Of the others only twins go, copies of a report the bot sent: a comment
// whose body is byte for byte that of one listed before it, or one that this run sent (`sent`).
// Any other stays as it is, whoever wrote it: with a personal token the bot's identity is a
// person's, whose own comments may begin with the header too. An edit refused as gone leaves the
// next to show the body; when none is left, false, for a new comment to be written. Each request
// is sent through `issue` within what `within` leaves.
bool keep_first(const py::object& issue, const py::list& own, const py::str& body,
                const py::set& sent, const github_requests::Deadline& within) {
    py::set seen;  // the bodies of the bot's comments listed so far
    for (std::size_t at = 0; at < py::len(own); ++at) {
        py::object first = own[at];
        py::object listed = first.attr("body");
        seen.add(listed);
        bool shown = listed.equal(body) ||
                     edit_own_comment(issue, first, body,
                                      std::min(within.left(), github_requests::EDIT_BOUND));
        if (!shown) continue;
        py::list twins;
        for (std::size_t later = at + 1; later < py::len(own); ++later) {
            py::object text = py::object(own[later]).attr("body");
            if (seen.contains(text) || sent.contains(text))
                twins.append(own[later]);
            else
                seen.add(text);
        }
        settle_twins(issue, twins, body, within);
        return true;
    }
    return false;
}

// What the token writes as is the author of what it wrote, `comment`: later calls edit this
// comment. Learnt only while the identity is unknown (`known` false).
void learn_author(GithubCIBot& bot, bool known, py::handle comment) {
    if (known || !py::object(bot.identity[py::int_(0)]).is_none()) return;
    py::object user = answered_field(comment, "user");
    if (py::isinstance<py::dict>(user) && utils::strings::has_text(user.attr("get")("login")))
        bot.identity = py::make_tuple(user.attr("get")("login"), user.attr("get")("type"));
}

}  // namespace

void create_or_update_comment(GithubCIBot& bot, const std::string& contents) {
    py::str body = steps::base::fit_comment_body(py::str(HEADER + contents));
    bot.comment_body = body;
    bot.sent_bodies.add(body);
    py::object identity = token_identity(bot);
    // Without a known identity (an app's token whose app no check run has named) no comment is
    // known to be the bot's, and none is edited: the bot writes a new one. Its create, when the
    // answer is lost, is looked up as a comment of an account of the token's type with the very
    // body sent.
    bool known = !py::object(identity[py::int_(0)]).is_none();
    auto own = [&](py::handle comment) { return is_bots_comment(comment, identity); };
    if (known) {
        py::list listed = comments_where(bot, bot.issue, own);
        if (keep_first(bot.write_issue, listed, body, bot.sent_bodies,
                       github_requests::Deadline(github_requests::EDIT_BOUND)))
            return;
    }
    py::list made = created(
        [&] {
            py::object comment = github_requests::with_rate_limit_waits(
                "POST " + issue_route(bot, "/comments"),
                [&] { return bot.write_issue.attr("create_comment")(body); });
            learn_author(bot, known, comment);
            return comment;
        },
        [&] {
            return comments_where(bot, bot.issue, [&](py::handle comment) {
                if (known) return own(comment);
                py::object user = comment.attr("user");
                return py::object(comment.attr("body")).equal(body) && !user.is_none() &&
                       py::object(user.attr("type")).equal(identity[py::int_(1)]);
            });
        },
        [&] { bot.comment_create_lost = true; }, github_requests::answer_wait(bot.write_issue));
    // The comment a look-up found for a lost answer is the one sent, when it is the only one.
    if (py::len(made) == 1) learn_author(bot, known, made[0]);
    // A create made again can leave two of the bot's comments: the first listed stays. The
    // comment is written: what fails here is left to the way out of the run, which looks again.
    if (py::len(made) > 1) {
        try {
            settle_comment(bot, bot.write_issue,
                           github_requests::Deadline(github_requests::EDIT_BOUND));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
}

void settle_comment(GithubCIBot& bot, const py::object& issue,
                    const github_requests::Deadline& within) {
    if (bot.comment_body.is_none()) return;
    py::object identity = token_identity(bot);
    if (py::object(identity[py::int_(0)]).is_none()) return;
    py::list own = comments_where(
        bot, issue, [&](py::handle comment) { return is_bots_comment(comment, identity); },
        within.left(), github_requests::answer_wait(issue));
    if (py::len(own) > 1) keep_first(issue, own, bot.comment_body, bot.sent_bodies, within);
}

// Notes the app that created `check_run`, as a create's answer or a look-up names it: what that
// app's token writes is its "<slug>[bot]". Nothing is noted when the answer does not say.
void note_app(GithubCIBot& bot, py::handle check_run) {
    if (!bot.app_login.is_none()) return;
    py::object app = answered_field(check_run, "app");
    if (!py::isinstance<py::dict>(app)) return;
    py::object slug = app.attr("get")("slug");
    if (utils::strings::has_text(slug)) bot.app_login = py::str(str_of(slug) + "[bot]");
}

}  // namespace kv::cli::ci::github_bot
