// The running interpreter's pip, run as child processes, and what it reports: the installed
// packages, whether a working dbt of a release is there, and the requirements it finds broken.
// The check and the installation go through the same pip, so they always see one environment.
#include <algorithm>
#include <cctype>
#include <utility>

#include "cli/lib/install/internal.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/strings.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"

namespace kv::cli::lib::install {

namespace {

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

std::vector<std::string> whitespace_fields(const std::string& line) {
    std::vector<std::string> out;
    for (auto field : py::list(py::str(line).attr("split")())) out.push_back(py::str(field));
    return out;
}

py::list pip_argv(const std::string& verb, const std::vector<std::string>& flags,
                  const std::vector<std::string>& requirements) {
    py::list argv;
    argv.append(imports::sys().attr("executable"));
    argv.append("-m");
    argv.append("pip");
    argv.append(verb);
    for (const auto& a : flags) argv.append(a);
    for (const auto& a : requirements) argv.append(a);
    return argv;
}

py::object captured_run(py::list argv, py::object env) {
    return utils::functions::child_runner()(argv, "capture_output"_a = true, "text"_a = true,
                                            "encoding"_a = "utf-8", "errors"_a = "replace",
                                            "env"_a = env);
}

// The version of package `name` in the table of `pip list`, if it is there.
std::optional<std::string> listed_version(const std::vector<std::string>& lines,
                                          const std::string& name) {
    for (const auto& line : lines) {
        auto fields = whitespace_fields(line);
        // Name and version lead the row; an editable install adds its folder after them.
        if (fields.size() >= 2 && canonical_name(fields[0]) == canonical_name(name))
            return fields[1];
    }
    return std::nullopt;
}

// What keeps the listed packages from being a working dbt at `version`: one line per package that
// is missing, at another release or a pre-release, and per other package the release needs that
// is missing. Empty when there is nothing.
std::vector<std::string> release_problems(const std::string& listing,
                                          const std::vector<std::string>& names,
                                          const std::string& version) {
    std::vector<std::string> problems;
    auto lines = utils::strings::splitlines(listing);
    for (const auto& name : names) {
        std::optional<std::string> installed = listed_version(lines, name);
        if (!installed)
            problems.push_back(name + " is not installed");
        else if (!same_release(*installed, version))
            problems.push_back(name + " " + *installed + " is not a dbt " + version + " release");
        else if (!is_final_release(*installed))
            problems.push_back(name + " " + *installed + " is a pre-release");
    }
    for (const auto& name : release_needs(version)) {
        if (!listed_version(lines, name))
            problems.push_back(name + " is not installed (dbt " + version +
                               " imports distutils, which it provides on this Python)");
    }
    return problems;
}

// The requirement a line of `pip check` is about, without what is installed in its place.
std::string requirement_of(const std::string& line) {
    for (const char* tail : {", but you have ", ", which is not installed"}) {
        if (auto at = line.find(tail); at != std::string::npos) return line.substr(0, at);
    }
    return line;
}

}  // namespace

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

bool same_release(const std::string& installed, const std::string& version) {
    return dotted_parts(installed, 2) == dotted_parts(version, 2);
}

py::object run_pip(const std::string& verb, const std::vector<std::string>& flags,
                   const std::vector<std::string>& requirements) {
    return captured_run(pip_argv(verb, flags, requirements), py::none());
}

py::object run_pip_offline(const std::string& verb, const std::vector<std::string>& flags,
                           const std::vector<std::string>& requirements,
                           const std::string& folder) {
    std::vector<std::string> all = {"--no-index"};
    all.insert(all.end(), flags.begin(), flags.end());
    // Folders from the command line would add to those of the user's settings (an index served
    // over the network among them); the variable takes their place. As a file URL it has no
    // spaces, which pip would take for separators.
    py::dict env(imports::os().attr("environ"));
    env["PIP_FIND_LINKS"] = imports::pathlib().attr("Path")(folder).attr("as_uri")();
    return captured_run(pip_argv(verb, all, requirements), env);
}

std::optional<std::string> pip_list() {
    py::object done = utils::functions::child_runner()(
        pip_argv("list", {}, {}), "stdout"_a = imports::subprocess().attr("PIPE"));
    if (done.attr("returncode").cast<int>() != 0) return std::nullopt;
    return py::bytes(done.attr("stdout")).attr("decode")("utf-8").cast<std::string>();
}

bool adapter_listed(const std::string& listing, const std::string& dialect,
                    const std::string& version) {
    // The first line naming the adapter decides, whatever the rest of its name.
    std::string needle = "dbt-" + dialect;
    for (const auto& line : utils::strings::splitlines(listing)) {
        if (line.find(needle) == std::string::npos) continue;
        auto fields = whitespace_fields(line);
        return !fields.empty() && same_release(fields.back(), version);
    }
    return false;
}

std::vector<std::string> dbt_packages(const std::string& dialect) {
    // dbt's core, the adapter, and the DuckDB adapter that the program itself declares and runs
    // on by default.
    std::vector<std::string> names = {"dbt-core", "dbt-" + dialect};
    if (dialect != "duckdb") names.push_back("dbt-duckdb");
    return names;
}

std::vector<std::string> release_needs(const std::string& version) {
    py::object running = imports::sys().attr("version_info");
    bool without_distutils =
        std::pair<int, int>{running.attr("major").cast<int>(), running.attr("minor").cast<int>()} >=
        std::pair<int, int>{3, 12};
    // A release text that tells no numbers counts as an old one.
    std::pair<int, int> release = utils::strings::major_minor(version).value_or(std::pair{0, 0});
    if (without_distutils && release < std::pair<int, int>{1, 7}) return {"setuptools"};
    return {};
}

std::vector<std::string> own_requirements_at(const std::string& dialect,
                                             const std::string& version) {
    py::object metadata = imports::module("importlib.metadata");
    py::object listed;
    try {
        listed = metadata.attr("requires")("kestrovan");
    } catch (py::error_already_set& e) {
        if (!e.matches(metadata.attr("PackageNotFoundError"))) throw;
        return {};
    }
    if (listed.is_none()) return {};
    std::vector<std::string> out;
    bool built_with = false;
    for (auto item : listed) {
        std::string line = str_of(item);
        auto marker = line.find(';');
        if (marker != std::string::npos && line.find("extra", marker) != std::string::npos)
            continue;
        auto name_end = line.find_first_of(" ([<>=!~;");
        std::string name = line.substr(0, name_end);
        if (canonical_name(name) == "dbt-core" && name_end != std::string::npos) {
            // The first version its specifier names: dbt-core~=1.8.0 is release 1.8.
            auto first = line.find_first_of("0123456789", name_end);
            auto last = line.find_first_not_of("0123456789.", first);
            if (first != std::string::npos)
                built_with = same_release(line.substr(first, last - first), version);
        }
        auto pinned = dbt_packages(dialect);
        if (std::none_of(pinned.begin(), pinned.end(), [&name](const std::string& package) {
                return canonical_name(package) == canonical_name(name);
            }))
            out.push_back(line);
    }
    return built_with ? out : std::vector<std::string>{};
}

Readiness check_environment(const std::string& dialect, const std::string& version) {
    Readiness out;
    std::optional<std::string> listing = pip_list();
    if (!listing) return out;
    out.adapter = adapter_listed(*listing, dialect, version);
    out.problems = release_problems(*listing, dbt_packages(dialect), version);
    return out;
}

std::vector<Distribution> installed_distributions() {
    py::object done = run_pip("inspect");
    if (done.attr("returncode").cast<int>() != 0)
        err::exception("pip cannot list the installed packages: " + str_of(done.attr("stderr")));
    py::object report = imports::json().attr("loads")(done.attr("stdout"));
    std::vector<Distribution> out;
    for (auto item : report["installed"]) {
        py::object metadata = item["metadata"];
        Distribution dist;
        dist.name = str_of(metadata["name"]);
        dist.version = str_of(metadata["version"]);
        dist.metadata_location = str_of(item.attr("get")("metadata_location", ""));
        py::object direct = item.attr("get")("direct_url", py::dict());
        py::object dir_info = direct.attr("get")("dir_info", py::dict());
        dist.editable = py::bool_(dir_info.attr("get")("editable", false));
        const std::string prefix = "Programming Language :: Python :: 3.";
        for (auto classifier : metadata.attr("get")("classifier", py::list())) {
            std::string text = str_of(classifier);
            if (text.starts_with(prefix))
                dist.python_versions.push_back(text.substr(prefix.size() - 2));
        }
        dist.requires_python = str_of(metadata.attr("get")("requires_python", ""));
        out.push_back(std::move(dist));
    }
    // pip lists them in the order of the folders' entries; what the answers name comes in the
    // same order on every run.
    std::stable_sort(out.begin(), out.end(), [](const Distribution& a, const Distribution& b) {
        return canonical_name(a.name) < canonical_name(b.name);
    });
    return out;
}

bool is_replaced_dbt_package(const Distribution& dist) {
    return dist.name.starts_with("dbt-") && !dist.editable;
}

std::vector<std::string> broken_requirements() {
    std::vector<std::string> out;
    for (const auto& line : utils::strings::splitlines(str_of(run_pip("check").attr("stdout")))) {
        if (!line.empty() && line != "No broken requirements found.") out.push_back(line);
    }
    return out;
}

std::vector<std::string> newly_broken(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after) {
    std::vector<std::string> known;
    for (const auto& line : before) known.push_back(requirement_of(line));
    std::vector<std::string> out;
    for (const auto& line : after) {
        if (std::find(known.begin(), known.end(), requirement_of(line)) == known.end())
            out.push_back(line);
    }
    // pip reports them in the order it happens to find the packages.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kv::cli::lib::install
