// Installing the dbt adapter of a dialect at a dbt release into the running environment
// (kestrovan.cli.lib.install). Everything the release needs is fetched into a private folder
// before anything is removed, and what the change replaces is saved there as wheels: the
// installation and, when it fails, the putting back of the earlier packages need no network. An
// installation counts once the new dbt runs here; one that does not is put back the same way.
#include "cli/lib/install.hpp"

#include <algorithm>
#include <set>

#include "cli/lib/install/internal.hpp"
#include "cli/utils/files_and_directories.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/signals.hpp"
#include "py/typing.hpp"

namespace kv::cli::lib::install {

namespace {

namespace files = utils::files;

constexpr const char* kFolderPrefix = "kestrovan-install-";

// Members of the enumerations: their texts are read through `value`.
using Dialect = typing::Named<"kestrovan.cli.dbt.dialect.DBTDialect">;
using Version = typing::Named<"kestrovan.cli.dbt.dialect.DBTVersion">;

std::string text_of(py::handle enum_member) { return py::str(enum_member.attr("value")); }

std::string stream_of(const py::object& done, const char* name) { return str_of(done.attr(name)); }

// `more` after `text`, each on lines of its own.
void add_lines(std::string& text, const std::string& more) {
    if (more.empty()) return;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += more;
    if (text.back() != '\n') text += '\n';
}

std::vector<std::string> dbt_packages_in(const std::vector<Distribution>& installed) {
    std::vector<std::string> names;
    for (const auto& dist : installed)
        if (is_replaced_dbt_package(dist)) names.push_back(dist.name);
    return names;
}

// Saves what the change may replace as wheels in `folder`, into `kept`: the dbt packages it takes
// out, and every other installed package of which another version was fetched (pip may replace it
// to satisfy the new release). A dbt package that cannot be saved stops the change before it
// starts: the reason is returned. Another package that cannot be saved (one that no installer
// recorded, which pip cannot uninstall either) is left to pip.
std::optional<std::string> keep_replaced(const std::vector<Distribution>& installed,
                                         const std::map<std::string, std::string>& fetched,
                                         const std::string& folder,
                                         std::vector<Distribution>& kept) {
    for (const auto& dist : installed) {
        bool taken_out = is_replaced_dbt_package(dist);
        auto other = fetched.find(canonical_name(dist.name));
        if (!taken_out && (other == fetched.end() || other->second == dist.version)) continue;
        try {
            keep_as_wheel(dist, folder);
            kept.push_back(dist);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (taken_out) return err::message_of(e);
        }
    }
    return std::nullopt;
}

// What a person runs to put the packages of `kept` back from the package index, each at the
// version it had, into the running interpreter's environment.
std::string restore_command(const std::vector<Distribution>& kept) {
    py::object quote = imports::module("shlex").attr("quote");
    std::string command = str_of(quote(imports::sys().attr("executable")));
    command.append(" -m pip install");
    for (const auto& dist : kept) {
        std::string pin = dist.name;
        pin.append("==").append(dist.version);
        command.append(" ").append(str_of(quote(pin)));
    }
    return command;
}

// What the answer says once the earlier packages are not all back: whether the environment holds
// a working dbt (`dbt_missing`: a dbt package is surely not back), and how to put it back.
std::string no_working_dbt(const std::vector<Distribution>& kept, bool dbt_missing) {
    std::string text = dbt_missing ? "This environment holds no working dbt now"
                                   : "This environment may hold no working dbt now";
    return text.append("; to put the earlier one back, run: ")
        .append(restore_command(kept))
        .append("\n");
}

// Puts the saved packages back from `folder`, in place of whatever dbt packages the environment
// holds now and of the packages that were not there `before` the change, each exactly as it was
// (no dependency is resolved or fetched). Returns what names the packages that are not back, with
// pip's error output and the command that puts them back, or nothing when all are.
std::string put_back(const std::vector<Distribution>& kept, const std::string& folder,
                     const std::vector<Distribution>& before) {
    std::set<std::string> had;
    for (const auto& dist : before) had.insert(canonical_name(dist.name));
    std::vector<std::string> now;
    for (const auto& dist : installed_distributions()) {
        if (is_replaced_dbt_package(dist) ||
            (!dist.editable && !had.contains(canonical_name(dist.name))))
            now.push_back(dist.name);
    }
    if (!now.empty()) run_pip("uninstall", {"-y"}, now);
    if (kept.empty()) return "";
    std::vector<std::string> pins;
    for (const auto& dist : kept) pins.push_back(dist.name + "==" + dist.version);
    py::object done = run_pip_offline("install", {"--no-deps"}, pins, folder);
    std::vector<Distribution> back = installed_distributions();
    std::string missing;
    bool dbt_missing = false;
    for (const auto& dist : kept) {
        bool found = std::any_of(back.begin(), back.end(), [&dist](const Distribution& b) {
            return canonical_name(b.name) == canonical_name(dist.name) && b.version == dist.version;
        });
        if (found) continue;
        missing += (missing.empty() ? "" : ", ") + dist.name + " " + dist.version;
        dbt_missing = dbt_missing || is_replaced_dbt_package(dist);
    }
    if (missing.empty()) return "";
    std::string text = "Restoring the earlier packages failed; not back: " + missing + "\n";
    add_lines(text, stream_of(done, "stderr"));
    add_lines(text, no_working_dbt(kept, dbt_missing));
    return text;
}

// put_back, whose own error is told in what it returns rather than raised: the answer says what
// became of the environment either way. A stop passes as it came.
std::string put_back_telling(const std::vector<Distribution>& kept, const std::string& folder,
                             const std::vector<Distribution>& before) {
    std::string failure;
    try {
        return put_back(kept, folder, before);
    } catch (py::error_already_set& again) {
        if (!again.matches(PyExc_Exception)) throw;
        failure = err::message_of(again);
    } catch (const std::exception& again) {
        failure = again.what();
    }
    std::string text = "Putting the earlier packages back failed: ";
    add_lines(text.append(failure), no_working_dbt(kept, false));
    return text;
}

// The error on its way out (the one being handled) raised again with `told` after its message,
// chained to it: a plain Exception. A stop goes on as it came, `told` written to standard error.
[[noreturn]] void raise_telling(const std::string& told) {
    // The error's message on a line of its own, then `told`, without the last line's end.
    auto joined = [&told](std::string message) {
        add_lines(message, told);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        return message;
    };
    try {
        throw;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            py::object err = imports::sys().attr("stderr");
            err.attr("write")(told);
            err.attr("flush")();
            throw;
        }
        err::raise_from(e, PyExc_Exception, joined(err::message_of(e)));
    } catch (const std::exception& e) {
        err::exception(joined(e.what()));
    } catch (...) {
        err::exception(joined(""));
    }
}

}  // namespace

bool is_dbt_installed(py::handle dialect, py::handle version) {
    std::optional<std::string> listing = pip_list();
    return listing && adapter_listed(*listing, text_of(dialect), text_of(version));
}

SetupOutcome setup_dbt_outcome(py::handle dialect, py::handle version) {
    std::string d = text_of(dialect);
    std::string v = text_of(version);
    if (check_environment(d, v).ready())
        return {"", "dbt-" + d + " " + v + " is already installed", true};

    // dbt's core is pinned beside the adapter: an adapter may allow pre-releases of the core
    // (">=1.8.0a1"), and pip would then take the newest one there is, of any release.
    std::vector<std::string> requirements;
    for (const auto& name : dbt_packages(d)) requirements.push_back(name + "~=" + v + ".0");
    for (const auto& name : release_needs(v)) requirements.push_back(name);
    // Back at the release kestrovan was built with, its own requirements hold again: an earlier
    // change may have moved some of them, or what they need, out of their ranges (pydantic 1 for
    // dbt 1.6, cffi below 2 for dbt 1.5), and pip keeps whatever satisfies dbt alone.
    for (const auto& line : own_requirements_at(d, v)) requirements.push_back(line);

    files::PrivateFolder::remove_leftovers(kFolderPrefix);
    files::PrivateFolder folder(kFolderPrefix);
    std::string fetched_dir = files::join(folder.path(), "fetched");
    std::string kept_dir = files::join(folder.path(), "kept");
    imports::os().attr("mkdir")(kept_dir);

    // The whole package set of the new release (built into wheels where an index serves source
    // only), resolved as for an empty environment, so that it installs without the network
    // whatever else the environment holds.
    py::object fetched = run_pip("wheel", {"--wheel-dir", fetched_dir}, requirements);
    if (fetched.attr("returncode").cast<int>() != 0) {
        std::string error = stream_of(fetched, "stderr");
        add_lines(error, "Nothing was changed: the packages could not be fetched.");
        return {error, stream_of(fetched, "stdout"), false};
    }
    std::vector<Distribution> installed = installed_distributions();
    std::vector<Distribution> kept;
    if (auto refusal = keep_replaced(installed, wheels_in(fetched_dir), kept_dir, kept)) {
        add_lines(*refusal, "Nothing was changed.");
        return {*refusal, "", false};
    }
    std::vector<std::string> broken_before = broken_requirements();

    py::object result;
    Readiness after;
    std::optional<std::string> cannot_run;
    std::string support;
    std::string restore_failure;
    {
        // A stop signal waits until the environment holds a dbt again, new or earlier; the pip
        // runs are short here, with every package at hand.
        stop_signals::Deferral finish_first;
        try {
            std::vector<std::string> taken_out = dbt_packages_in(installed);
            if (!taken_out.empty()) run_pip("uninstall", {"-y"}, taken_out);
            result = run_pip_offline("install", {}, requirements, fetched_dir);
            after = check_environment(d, v);
            // Installed is not yet running: a release may not run on this Python at all.
            if (after.ready()) cannot_run = dbt_run_problem(d, v);
            if (cannot_run) {
                for (const auto& dist : installed_distributions())
                    if (canonical_name(dist.name) == "dbt-core") support = supported_pythons(dist);
            }
        } catch (...) {
            // Whatever the error (Python's, a conversion, the core's own), the environment keeps
            // no dbt that may not run; when the earlier one is not back either, the error says so.
            std::string not_back;
            try {
                not_back = put_back_telling(kept, kept_dir, installed);
            } catch (py::error_already_set& again) {
                // A stop meanwhile: the first error goes on.
                again.discard_as_unraisable(
                    "putting back the earlier packages after a failed "
                    "install");
            }
            if (!not_back.empty()) raise_telling(not_back);
            throw;
        }
        // The installation failed, left a half-done dbt or one that does not run: the earlier
        // packages go back.
        if (!after.ready() || cannot_run)
            restore_failure = put_back_telling(kept, kept_dir, installed);
    }
    stop_signals::raise_if_pending();

    std::string error;
    if (!after.ready()) {
        error = stream_of(result, "stderr");
        // pip's own texts tell why the adapter is missing; anything else it may not have noticed.
        if (after.adapter)
            for (const auto& problem : after.problems) add_lines(error, problem);
        add_lines(error, restore_failure);
    } else if (cannot_run) {
        error = *cannot_run;
        add_lines(error, support);
        add_lines(error, restore_failure.empty() ? "The earlier packages were put back."
                                                 : restore_failure);
    }
    // pip resolves the new release without regard to what other installed packages need, and may
    // have moved one of their dependencies out of their range.
    for (const auto& line : newly_broken(broken_before, broken_requirements()))
        add_lines(error, "pip check: " + line);
    if (after.ready() && !cannot_run)
        return {error, "dbt-" + d + " " + v + " has been successfully installed", true};
    return {error, stream_of(result, "stdout"), false};
}

void register_install(py::module_& m) {
    m.def(
        "is_dbt_installed",
        [](Dialect dialect, Version version) { return is_dbt_installed(dialect, version); },
        "dialect"_a, "version"_a);
    m.def(
        "setup_dbt",
        [](Dialect dialect, Version version) {
            SetupOutcome outcome = setup_dbt_outcome(dialect, version);
            return py::make_tuple(outcome.error, outcome.message);
        },
        "dialect"_a, "version"_a);
}

}  // namespace kv::cli::lib::install
