// The token's identity and the bot's comment: who the token writes as, which comments are the
// bot's own, and the one summary comment, edited or written.
#include <functional>
#include <string>

#include "cli/ci/github_bot/internal.hpp"
#include "cli/ci/github_requests.hpp"
#include "cli/ci/steps/base.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"

namespace kv::cli::ci::github_bot {

namespace {

// Who the token writes as, (login, type). GET /user is asked once per bot. A GitHub App's
// installation token, an Actions run's included, may not read it (403 "Resource not accessible by
// integration"); what such a token writes is its app's `<app-slug>[bot]`, a Bot: the app that a
// check run of this run names, once one was read, and otherwise unknown, (None, "Bot").
py::object token_identity(GithubCIBot& bot) {
    if (bot.identity.is_none()) {
        try {
            bot.identity = github_requests::with_rereads("GET /user", [&] {
                py::object user = fetched(strict_lazy(bot.client).attr("get_user")());
                return py::object(py::make_tuple(user.attr("login"), user.attr("type")));
            });
        } catch (py::error_already_set& e) {
            if (github_requests::github_status(e) != 403 || github_requests::is_rate_limited(e))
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

// The first comment on the pull request in listing order for which `wanted` is true, as a list of
// it alone; an empty list when there is none.
py::list first_comment(GithubCIBot& bot, const std::function<bool(py::handle)>& wanted) {
    return github_requests::with_rereads("GET " + issue_route(bot, "/comments"), [&] {
        py::list found;
        for (py::handle comment : bot.issue.attr("get_comments")()) {
            if (wanted(comment)) {
                found.append(comment);
                break;
            }
        }
        return py::object(found);
    });
}

// Whether GitHub refused the edit of a comment: a 403 that is no rate limit, or a 404.
bool refused(const py::error_already_set& e) {
    int status = github_requests::github_status(e);
    return (status == 403 && !github_requests::is_rate_limited(e)) || status == 404;
}

// Edits the bot's own comment `comment` to `body`: an edit like any other, sent again after
// GitHub's passing failures unless it reads back as done, within its bound. The comment is known
// to be the token's, so GitHub's refusal of the edit passes too; but a refusal after which a read
// of the comment finds none (404) means that it is gone: false, for a new comment to be written.
bool edit_own_comment(GithubCIBot& bot, const py::object& comment, const py::str& body) {
    py::object id = comment.attr("id");
    bool gone = false;
    try {
        github_requests::with_resends(
            github_requests::request_name("PATCH", comment),
            [&] { return bot.write_issue.attr("get_comment")(id).attr("edit")(body); },
            [&] {
                // Read through the client of the writes, which makes one try.
                try {
                    py::object now = fetched(bot.write_issue.attr("get_comment")(id));
                    return py::object(now.attr("body")).equal(body);
                } catch (py::error_already_set& e) {
                    gone = gone || github_requests::github_status(e) == 404;
                    throw;
                }
            },
            github_requests::answer_wait(bot.write_issue), github_requests::EDIT_BOUND,
            [&](const py::error_already_set& e) { return !gone && refused(e); });
        return true;
    } catch (py::error_already_set& e) {
        if (gone && refused(e)) return false;
        throw;
    }
}

}  // namespace

void create_or_update_comment(GithubCIBot& bot, const std::string& contents) {
    py::str body = steps::base::fit_comment_body(py::str(HEADER + contents));
    py::object identity = token_identity(bot);
    // Without a known identity (an app's token whose app no check run has named) no comment is
    // known to be the bot's, and none is edited: the bot writes a new one. Its create, when the
    // answer is lost, is looked up as a comment of an account of the token's type with the very
    // body sent.
    bool known = !py::object(identity[py::int_(0)]).is_none();
    std::function<py::list()> look_up = [&] {
        return first_comment(bot, [&](py::handle comment) {
            if (known) return is_bots_comment(comment, identity);
            py::object user = comment.attr("user");
            return py::object(comment.attr("body")).equal(body) && !user.is_none() &&
                   py::object(user.attr("type")).equal(identity[py::int_(1)]);
        });
    };
    if (known) {
        py::list own = look_up();
        if (py::len(own) > 0 && edit_own_comment(bot, own[0], body)) return;
    }
    py::list made = created(
        [&] {
            return github_requests::with_rate_limit_waits(
                "POST " + issue_route(bot, "/comments"),
                [&] { return bot.write_issue.attr("create_comment")(body); });
        },
        look_up);
    if (!known) {
        // What the token writes as is the author of what it wrote: later calls edit this comment.
        py::object user = answered_field(made[0], "user");
        if (py::isinstance<py::dict>(user) && utils::strings::has_text(user.attr("get")("login")))
            bot.identity = py::make_tuple(user.attr("get")("login"), user.attr("get")("type"));
    }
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
