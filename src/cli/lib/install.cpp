// Installing the dbt adapter of a dialect at a dbt release into the running environment. pip runs
// as child processes of the running interpreter, so the check and the installation always look at
// the same environment.
#include "cli/lib/install.hpp"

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

// `python -m pip ARGS` with both streams captured as text; the exit status is the caller's.
py::object run_pip(const std::vector<std::string>& args) {
    py::list argv;
    argv.append(imports::sys().attr("executable"));
    argv.append("-m");
    argv.append("pip");
    for (const auto& a : args) argv.append(a);
    return imports::subprocess().attr("run")(argv, "capture_output"_a = true, "text"_a = true,
                                             "encoding"_a = "utf-8", "errors"_a = "replace");
}

std::vector<std::string> installed_dbt_requirements() {
    py::object frozen = run_pip({"freeze"});
    std::vector<std::string> out;
    for (const auto& line : utils::strings::splitlines(py::str(frozen.attr("stdout"))))
        if (line.starts_with("dbt-")) out.push_back(line);
    return out;
}

void reinstall(const std::vector<std::string>& requirements) {
    if (requirements.empty()) return;
    std::vector<std::string> args = {"install"};
    args.insert(args.end(), requirements.begin(), requirements.end());
    run_pip(args);
}

}  // namespace

bool is_dbt_installed(py::handle dialect, py::handle version) {
    py::list argv;
    argv.append(imports::sys().attr("executable"));
    argv.append("-m");
    argv.append("pip");
    argv.append("list");
    py::object done =
        imports::subprocess().attr("run")(argv, "stdout"_a = imports::subprocess().attr("PIPE"));
    if (done.attr("returncode").cast<int>() != 0) return false;
    std::string output = py::bytes(done.attr("stdout")).attr("decode")("utf-8").cast<std::string>();
    std::string needle = "dbt-" + text_of(dialect);
    for (const auto& line : utils::strings::splitlines(output)) {
        if (line.find(needle) == std::string::npos) continue;
        py::list fields = py::str(line).attr("split")();
        if (fields.size() == 0) return false;
        std::string installed = py::str(fields[fields.size() - 1]);
        return dotted_parts(installed, 2) == dotted_parts(text_of(version), 2);
    }
    return false;
}

SetupOutcome setup_dbt_outcome(py::handle dialect, py::handle version) {
    std::string d = text_of(dialect);
    std::string v = text_of(version);
    if (is_dbt_installed(dialect, version))
        return {"", "dbt-" + d + " " + v + " is already installed", true};

    std::vector<std::string> previous = installed_dbt_requirements();
    py::object result;
    bool installed = false;
    try {
        if (!previous.empty()) {
            std::vector<std::string> args = {"uninstall", "-y"};
            args.insert(args.end(), previous.begin(), previous.end());
            run_pip(args);
        }
        result = run_pip({"install", "dbt-" + d + "~=" + v + ".0"});
        installed = is_dbt_installed(dialect, version);
    } catch (py::error_already_set&) {
        // An error (an interrupt included) can strike once packages are gone: put them back
        // before it travels on.
        try {
            reinstall(previous);
        } catch (py::error_already_set& again) {
            again.discard_as_unraisable("putting back the dbt packages after a failed install");
        }
        throw;
    }
    if (installed) return {"", "dbt-" + d + " " + v + " has been successfully installed", true};

    // The installation failed: put back the dbt packages that were there before, so the
    // environment is never left without the dbt it had.
    reinstall(previous);
    return {py::str(result.attr("stderr")), py::str(result.attr("stdout")), false};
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
