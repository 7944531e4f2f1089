// Installing the dbt adapter of a dialect at a dbt release into the running environment. pip runs
// as child processes of the running interpreter, so the check and the installation always look at
// the same environment.
#include "cli/lib/install.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::lib::install {

namespace {

std::string text_of(py::handle enum_member) { return py::str(enum_member.attr("value")); }

std::vector<std::string> dotted_parts(const std::string& text, std::size_t count) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < count) {
        auto dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool same_release(const std::string& installed, const std::string& version) {
    return dotted_parts(installed, 2) == dotted_parts(version, 2);
}

// pip prints versions normalised: a final release is digits and dots, with an epoch ("1!") and a
// post release (".post2") allowed; any other letters (a1, b2, rc1, .dev3) make it a pre-release.
bool is_final_release(std::string version) {
    version = version.substr(0, version.find('+'));
    if (auto post = version.find(".post"); post != std::string::npos) version.erase(post);
    if (auto epoch = version.find('!'); epoch != std::string::npos) version.erase(0, epoch + 1);
    return !version.empty() && std::all_of(version.begin(), version.end(), [](unsigned char c) {
        return std::isdigit(c) || c == '.';
    });
}

// pip's rule for package names: case and runs of "-", "_" and "." do not matter.
std::string canonical_name(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        bool separator = c == '-' || c == '_' || c == '.';
        if (!separator)
            out += static_cast<char>(std::tolower(c));
        else if (out.empty() || out.back() != '-')
            out += '-';
    }
    return out;
}

std::vector<std::string> whitespace_fields(const std::string& line) {
    std::vector<std::string> out;
    for (auto field : py::list(py::str(line).attr("split")())) out.push_back(py::str(field));
    return out;
}

// The running interpreter's pip with ARGS.
py::list pip_argv(const std::vector<std::string>& args) {
    py::list argv;
    argv.append(imports::sys().attr("executable"));
    argv.append("-m");
    argv.append("pip");
    for (const auto& a : args) argv.append(a);
    return argv;
}

// `python -m pip ARGS` with both streams captured as text; the exit status is the caller's.
py::object run_pip(const std::vector<std::string>& args) {
    return imports::subprocess().attr("run")(pip_argv(args), "capture_output"_a = true,
                                             "text"_a = true, "encoding"_a = "utf-8",
                                             "errors"_a = "replace");
}

// The table of `pip list`, or nothing when pip fails (which counts as "not installed"). Its
// standard error is the program's own.
std::optional<std::string> pip_list() {
    py::object done = imports::subprocess().attr("run")(
        pip_argv({"list"}), "stdout"_a = imports::subprocess().attr("PIPE"));
    if (done.attr("returncode").cast<int>() != 0) return std::nullopt;
    return py::bytes(done.attr("stdout")).attr("decode")("utf-8").cast<std::string>();
}

// The first line naming the adapter decides, whatever the rest of its name.
bool adapter_listed(const std::string& listing, const std::string& dialect,
                    const std::string& version) {
    std::string needle = "dbt-" + dialect;
    for (const auto& line : utils::strings::splitlines(listing)) {
        if (line.find(needle) == std::string::npos) continue;
        auto fields = whitespace_fields(line);
        return !fields.empty() && same_release(fields.back(), version);
    }
    return false;
}

// The packages a working dbt of the dialect needs: dbt's core, the adapter, and the DuckDB adapter
// that the program itself declares and runs on by default.
std::vector<std::string> dbt_packages(const std::string& dialect) {
    std::vector<std::string> names = {"dbt-core", "dbt-" + dialect};
    if (dialect != "duckdb") names.push_back("dbt-duckdb");
    return names;
}

// What keeps the listed packages from being a working dbt at `version`: one line per package that
// is missing, at another release or a pre-release. Empty when there is nothing.
std::vector<std::string> release_problems(const std::string& listing,
                                          const std::vector<std::string>& names,
                                          const std::string& version) {
    std::vector<std::string> problems;
    auto lines = utils::strings::splitlines(listing);
    for (const auto& name : names) {
        std::optional<std::string> installed;
        for (const auto& line : lines) {
            auto fields = whitespace_fields(line);
            // Name and version lead the row; an editable install adds its folder after them.
            if (fields.size() >= 2 && canonical_name(fields[0]) == name) {
                installed = fields[1];
                break;
            }
        }
        if (!installed)
            problems.push_back(name + " is not installed");
        else if (!same_release(*installed, version))
            problems.push_back(name + " " + *installed + " is not a dbt " + version + " release");
        else if (!is_final_release(*installed))
            problems.push_back(name + " " + *installed + " is a pre-release");
    }
    return problems;
}

struct Readiness {
    bool adapter = false;
    std::vector<std::string> problems;
    bool ready() const { return adapter && problems.empty(); }
};

Readiness check_environment(const std::string& dialect, const std::string& version) {
    Readiness out;
    std::optional<std::string> listing = pip_list();
    if (!listing) return out;
    out.adapter = adapter_listed(*listing, dialect, version);
    out.problems = release_problems(*listing, dbt_packages(dialect), version);
    return out;
}

std::vector<std::string> installed_dbt_requirements() {
    py::object frozen = run_pip({"freeze"});
    std::vector<std::string> out;
    for (const auto& line : utils::strings::splitlines(py::str(frozen.attr("stdout"))))
        if (line.starts_with("dbt-")) out.push_back(line);
    return out;
}

// Every package listed in one run, so that pip resolves them together.
py::object run_pip_on(const std::string& verb, const std::vector<std::string>& flags,
                      const std::vector<std::string>& requirements) {
    std::vector<std::string> args = {verb};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), requirements.begin(), requirements.end());
    return run_pip(args);
}

// The dbt packages of `previous` in place of whatever dbt packages the environment holds now.
void restore(const std::vector<std::string>& previous) {
    std::vector<std::string> now = installed_dbt_requirements();
    if (!now.empty()) run_pip_on("uninstall", {"-y"}, now);
    if (!previous.empty()) run_pip_on("install", {}, previous);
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

    std::vector<std::string> previous = installed_dbt_requirements();
    py::object result;
    Readiness after;
    try {
        if (!previous.empty()) run_pip_on("uninstall", {"-y"}, previous);
        result = run_pip_on("install", {}, requirements);
        after = check_environment(d, v);
    } catch (py::error_already_set&) {
        // An error (an interrupt included) can strike once packages are gone: put them back
        // before it travels on.
        try {
            restore(previous);
        } catch (py::error_already_set& again) {
            again.discard_as_unraisable("putting back the dbt packages after a failed install");
        }
        throw;
    }
    if (after.ready()) return {"", "dbt-" + d + " " + v + " has been successfully installed", true};

    // The installation failed: put back the dbt packages that were there before, so the
    // environment is never left without the dbt it had, nor with a half-done one.
    restore(previous);
    std::string error = py::str(result.attr("stderr"));
    // pip's own texts tell why the adapter is missing; anything else it may not have noticed.
    if (after.adapter && !after.problems.empty()) {
        if (!error.empty() && error.back() != '\n') error += '\n';
        for (const auto& problem : after.problems) error += problem + "\n";
    }
    return {error, py::str(result.attr("stdout")), false};
}

void register_install(py::module_& m) {
    m.def("is_dbt_installed", &is_dbt_installed, "dialect"_a, "version"_a);
    m.def(
        "setup_dbt",
        [](py::handle dialect, py::handle version) {
            SetupOutcome outcome = setup_dbt_outcome(dialect, version);
            return py::make_tuple(outcome.error, outcome.message);
        },
        "dialect"_a, "version"_a);
}

}  // namespace kv::cli::lib::install
