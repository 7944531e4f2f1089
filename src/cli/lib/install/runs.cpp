// Whether the dbt that an installation left runs: pip can install a release that cannot run on this
// Python (dbt 1.3 on Python 3.12), and a package can be missing that pip knows nothing of. Each is
// found the way a user meets it: in a new interpreter of the environment, and by `dbt --version`.
#include <algorithm>
#include <cctype>
#include <utility>

#include "cli/lib/install/internal.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::lib::install {

namespace {

py::object captured(const py::list& argv) {
    return utils::functions::child_runner()(argv, "capture_output"_a = true, "text"_a = true,
                                            "encoding"_a = "utf-8", "errors"_a = "replace");
}

// What a failed child said last: the last line of its error output (a trace ends with the error),
// else of its output, else its exit status.
std::string last_word(const py::object& done) {
    for (const char* stream : {"stderr", "stdout"}) {
        auto lines = utils::strings::splitlines(str_of(done.attr(stream)));
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            std::string text = py::str(py::str(*line).attr("strip")());
            if (!text.empty()) return text;
        }
    }
    return "exit status " + str_of(done.attr("returncode"));
}

// The modules that kestrovan and the `dbt` program load: dbt's command line (its in-process runner
// from dbt 1.5 on) and each adapter of the installation.
std::vector<std::string> dbt_modules(const std::string& dialect, const std::string& version) {
    bool runner = !same_release(version, "1.3") && !same_release(version, "1.4");
    std::vector<std::string> modules = {runner ? "dbt.cli.main" : "dbt.main"};
    for (const auto& package : dbt_packages(dialect))
        if (package != "dbt-core") modules.push_back("dbt.adapters." + package.substr(4));
    return modules;
}

}  // namespace

std::optional<std::string> dbt_run_problem(const std::string& dialect, const std::string& version) {
    std::string modules;
    for (const auto& module : dbt_modules(dialect, version))
        modules += (modules.empty() ? "" : ", ") + module;
    std::string running = str_of(imports::sys().attr("version_info").attr("major")) + "." +
                          str_of(imports::sys().attr("version_info").attr("minor"));
    std::string head = "dbt " + version + " does not run on Python " + running + " here: ";

    py::list import_argv;
    import_argv.append(imports::sys().attr("executable"));
    import_argv.append("-c");
    // The `dbt` program is the one that the environment's dbt-core installed, as its list of
    // installed files names it, wherever that is (a user installation puts it outside the
    // interpreter's folder); never another one that the search path finds first.
    import_argv.append("import importlib.metadata, os, " + modules +
                       "; print(next((os.path.abspath(f.locate()) for f in "
                       "importlib.metadata.distribution('dbt-core').files or () "
                       "if f.name == 'dbt'), ''))");
    py::object imported = captured(import_argv);
    if (imported.attr("returncode").cast<int>() != 0)
        return head + "import " + modules + " failed: " + last_word(imported);

    auto printed = utils::strings::splitlines(str_of(imported.attr("stdout")));
    py::object launcher = printed.empty() || printed.back().empty()
                              ? py::none()
                              : imports::shutil().attr("which")(printed.back());
    if (launcher.is_none()) return head + "no dbt program was installed";
    py::list version_argv;
    version_argv.append(launcher);
    version_argv.append("--version");
    py::object ran = captured(version_argv);
    if (ran.attr("returncode").cast<int>() != 0)
        return head + "dbt --version failed: " + last_word(ran);
    return std::nullopt;
}

std::string supported_pythons(const Distribution& dist) {
    std::vector<std::pair<int, std::string>> minors;
    for (const auto& version : dist.python_versions) {
        std::string minor = version.substr(version.find('.') + 1);
        if (minor.empty() || !std::all_of(minor.begin(), minor.end(),
                                          [](unsigned char c) { return std::isdigit(c); }))
            continue;
        minors.emplace_back(std::stoi(minor), version);
    }
    std::sort(minors.begin(), minors.end());
    minors.erase(std::unique(minors.begin(), minors.end()), minors.end());
    std::string named;
    for (std::size_t i = 0; i < minors.size(); ++i) {
        if (i > 0) named += i + 1 == minors.size() ? " and " : ", ";
        named += minors[i].second;
    }
    std::string who = dist.name + " " + dist.version;
    if (!named.empty()) return who + " supports Python " + named + ".";
    if (!dist.requires_python.empty())
        return who + " requires Python " + dist.requires_python + ".";
    return "";
}

}  // namespace kv::cli::lib::install
