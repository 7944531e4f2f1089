// Which dbt runs: the `dbt` program that a child run starts and the release of dbt it runs, or the
// dbt of this interpreter, with the answer given when that release cannot take the command line
// kestrovan builds for the release that --version asks for.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/project/internal.hpp"
#include "cli/utils/functions.hpp"
#include "cli/utils/strings.hpp"
#include "py/imports.hpp"

namespace kv::cli::project {

DbtProgram dbt_program() {
    py::object which = imports::shutil().attr("which");
    py::object found = which("dbt");
    if (!found.is_none()) return {found, true};
    std::string interpreter = py::str(imports::sys().attr("executable"));
    if (!interpreter.empty() && interpreter.front() == '/') {
        found = which("dbt", "path"_a = imports::os_path().attr("dirname")(interpreter));
        if (!found.is_none()) return {found, false};
    }
    return {py::str("dbt"), true};
}

namespace {

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t start = line.find_first_not_of(" \t", i);
        if (start == std::string::npos) break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        i = end;
    }
    return words;
}

// The interpreter that runs the script `program`, as its first lines name it: "#!<python> …",
// "#!/usr/bin/env <python>", or the two lines of pip's launcher for an interpreter whose path is
// long or holds a blank ("#!/bin/sh", then "'''exec' "<python>" "$0" "$@""). Read from the head of
// a regular file only: a pipe or a device in its place is not opened.
std::optional<std::string> interpreter_of(const std::string& program, py::handle search_path) {
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream file(program, std::ios::binary);
    std::string head(512, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    if (!head.starts_with("#!")) return std::nullopt;
    std::size_t line_end = head.find('\n');
    if (line_end == std::string::npos) return std::nullopt;
    std::vector<std::string> words = words_of(head.substr(2, line_end - 2));
    if (words.empty()) return std::nullopt;
    std::string interpreter = words[0];
    if (interpreter == "/bin/sh") {
        std::string second = head.substr(line_end + 1);
        const std::string launcher = "'''exec' \"";
        if (!second.starts_with(launcher)) return std::nullopt;
        std::size_t quote = second.find('"', launcher.size());
        if (quote == std::string::npos) return std::nullopt;
        interpreter = second.substr(launcher.size(), quote - launcher.size());
    } else if (interpreter.ends_with("/env")) {
        std::size_t i = 1;
        while (i < words.size() && words[i].starts_with("-")) ++i;
        if (i == words.size()) return std::nullopt;
        py::object found = imports::shutil().attr("which")(words[i], "path"_a = search_path);
        if (found.is_none()) return std::nullopt;
        interpreter = py::str(found);
    }
    std::string name = py::str(imports::os_path().attr("basename")(interpreter));
    if (!name.starts_with("python")) return std::nullopt;
    return interpreter;
}

// The release of dbt-core that the script `program` runs with, as its interpreter's package
// metadata tells it in the environment of the run (`env`); none when that cannot be told (no
// Python script, an interpreter that does not answer).
std::optional<std::string> program_release(const std::string& program, py::dict env) {
    py::object search_path = env.attr("get")("PATH", py::none());
    std::optional<std::string> interpreter = interpreter_of(program, search_path);
    if (!interpreter) return std::nullopt;
    py::list argv;
    argv.append(*interpreter);
    argv.append("-c");
    argv.append("import importlib.metadata as m; print(m.version('dbt-core'))");
    py::object done;
    try {
        done = utils::functions::child_runner()(argv, "env"_a = env, "capture_output"_a = true,
                                                "text"_a = true, "encoding"_a = "utf-8",
                                                "errors"_a = "replace");
    } catch (py::error_already_set& e) {
        // An interpreter that cannot be started tells nothing.
        if (!e.matches(PyExc_OSError)) throw;
        return std::nullopt;
    }
    if (done.attr("returncode").cast<int>() != 0) return std::nullopt;
    std::string release = utils::strings::strip(py::str(done.attr("stdout")));
    if (!utils::strings::major_minor(release)) return std::nullopt;
    return release;
}

// The command line is the one of the release asked for, whose options changed with dbt 1.5:
// another release on the same side of it takes them, one on the other side refuses them.
bool takes_other_options(py::object self, const std::string& found) {
    auto numbers = utils::strings::major_minor(found);
    if (!numbers) return false;
    return (*numbers >= std::make_pair(1, 5)) != self.attr("dbt1_5").cast<bool>();
}

// The project's version or dialect as its text (a member of the enumeration is its text).
std::string option_value(py::object self, const char* name) { return py::str(self.attr(name)); }

// The ways to the release asked for. In-process, the one installed into kestrovan's environment
// runs. A child run starts the `dbt` that the search path finds first: of an environment of its
// own, or of kestrovan's once the release is installed there (dbt 1.3, which needs Python 3.10 or
// older, only the first).
std::string ways_to(py::object self, bool in_process) {
    std::string asked = option_value(self, "version");
    std::string install = "`kestrovan install-dbt --dialect " + option_value(self, "dialect") +
                          " --version " + asked + "`";
    if (in_process)
        return " To run dbt " + asked +
               " in-process, install it into kestrovan's environment: " + install + ".";
    if (asked == "1.3") {
        py::object v = imports::sys().attr("version_info");
        std::string python = py::str(v.attr("major")).cast<std::string>() + "." +
                             py::str(v.attr("minor")).cast<std::string>();
        return " dbt 1.3 does not run on Python " + python +
               ", which kestrovan runs on (install-dbt refuses it): to run it, put first on PATH "
               "the bin folder of a Python 3.10 environment that holds it.";
    }
    std::string own_bin =
        py::str(imports::os_path().attr("dirname")(imports::sys().attr("executable")));
    return " To run dbt " + asked +
           ", put first on PATH the bin folder of an environment that holds it: one of its own, "
           "or kestrovan's (" +
           own_bin + ") once " + install + " has put dbt " + asked + " there.";
}

// How the answer to a `dbt` program of another release begins.
std::string child_mismatch_lead(py::object self) {
    std::string asked = option_value(self, "version");
    return "--version " + asked + " asks for dbt " + asked +
           ", but the `dbt` program that ran is dbt ";
}

}  // namespace

bool refused_for_release(py::object proj, const std::string& error_text) {
    // A project record that names no release (a stand-in) asks for none.
    if (!py::hasattr(proj, "version")) return false;
    return error_text.starts_with(child_mismatch_lead(proj));
}

std::optional<std::string> child_release_mismatch(py::object self, const DbtProgram& program,
                                                  py::dict env) {
    std::string path = py::str(program.path);
    std::optional<std::string> found = program_release(path, env);
    if (!found || !takes_other_options(self, *found)) return std::nullopt;
    std::string search_path = py::str(env.attr("get")("PATH", ""));
    std::string where =
        program.on_search_path
            ? ", the first `dbt` on the search path (PATH=" + search_path + ")"
            : ", beside the running Python, as the search path holds none (PATH=" + search_path +
                  ")";
    std::string lead = self.attr("dbt1_5").cast<bool>()
                           ? ""
                           : " Before dbt 1.5 kestrovan runs dbt as the `dbt` program that the "
                             "search path finds.";
    return child_mismatch_lead(self) + *found + ": " + path + where + "." + lead +
           ways_to(self, false);
}

std::optional<std::string> in_process_release_mismatch(py::object self) {
    std::string found;
    std::string folder;
    try {
        py::object version = imports::module("dbt.version");
        found = py::str(version.attr("__version__"));
        folder = py::str(imports::os_path().attr("dirname")(version.attr("__file__")));
    } catch (py::error_already_set& e) {
        // No dbt at all, or one that does not tell its release: the import error says it.
        if (!e.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
    if (!takes_other_options(self, found)) return std::nullopt;
    std::string asked = option_value(self, "version");
    return "--version " + asked + " asks for dbt " + asked +
           ", which kestrovan runs in-process from dbt 1.5 on, but the dbt installed in its "
           "environment is dbt " +
           found + " (" + folder + ")." + ways_to(self, true);
}

}  // namespace kv::cli::project
