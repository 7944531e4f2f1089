// What the source files of kestrovan.cli.main share: the command table's types, the sub-command
// bodies it names and the application built from it. Not for callers outside the module: they
// include cli/main.hpp.
#pragma once

#include <string>
#include <vector>

#include "cli/hints.hpp"
#include "py/common.hpp"

namespace kv::cli::main {

inline constexpr const char* kModule = "kestrovan.cli.main";

// The environment variables that `--github-token` and `--token` of the CI flows are read from when
// the command line does not give them.
inline constexpr const char* kGithubTokenSetting = "KESTROVAN_GITHUB_TOKEN";
inline constexpr const char* kTokenSetting = "KESTROVAN_TOKEN";

// --- the command table (table.cpp) ------------------------------------------------------------

enum class Kind { NodeIds, Context, Text, OptText, Int, Flag, TextList, Dialect, Version };

struct Param {
    const char* name;
    Kind kind;
    const char* help = nullptr;  // none: no help text of its own
    long long int_default = 0;
    bool flag_default = false;
    // A secret (a token): also read from this environment variable when the command line does not
    // give it, so that it need not show in the process list; never shown as a value.
    const char* envvar = nullptr;
    // A text list whose every value must be one of these words (none: any text).
    std::vector<std::string> words = {};
};

using Body = void (*)(py::kwargs);

struct CommandDecl {
    const char* name;      // as typed on the command line
    const char* function;  // the Python-visible function name
    std::vector<Param> params;
    bool extra_args = false;
    bool help_option = true;
    Body body = nullptr;
};

// The option table, in registration order.
std::vector<CommandDecl> command_table();

// --- bodies of the project sub-commands (bodies.cpp) ------------------------------------------

void lineage_body(py::kwargs options);
void validate_body(py::kwargs options);
void describe_body(py::kwargs options);
void preview_body(py::kwargs options);
void parse_body(py::kwargs options);
void compile_body(py::kwargs options);
void docs_generate_body(py::kwargs options);
void get_body(py::kwargs options);
void write_yaml_body(py::kwargs options);
void dbt_body(py::kwargs options);
void install_dbt_body(py::kwargs options);
void slim_ci_body(py::kwargs options);

// --- the CI flows (flows.cpp) -----------------------------------------------------------------

// The body of `ci`: the pull request's build and checks, reported through GitHub.
void ci_body(py::kwargs options);
// The body of `refresh`: the base project parsed and its artifacts uploaded.
void refresh_body(py::kwargs options);

// --- the application (app.cpp) ----------------------------------------------------------------

// A sub-command as Python sees it: callable with its parameters by keyword. The body is looked up
// on the object at call time, so a test can stand in for it.
struct Command {
    hints::As<py::typing::Callable<void(py::ellipsis)>> body;
    std::vector<Param> params;  // its row of the command table
};

// Refuses, as a usage error naming the parameter, a value that no body can take, and a word that
// a word list of `params` does not hold.
void check_arguments(const std::vector<Param>& params, const py::kwargs& kwargs);

// The names that build_app puts on the module.
bool is_app_member(const py::str& name);

// The typer application: the --version flag and a callable per row of the command table, each put
// on the module `m` and registered on the app.
py::object build_app(py::module_& m);

// --- running the program (program.cpp) --------------------------------------------------------

void run_program(py::object prog_name);

// Writes `line` (ending in its line feed) to standard output as the program's answer: nothing once
// a stop is pending, and the whole line once its first bytes are out (a stop that comes meanwhile
// waits for its end, and the run then counts as answered). A write that fails raises its OSError.
void print_answer(const std::string& line);

// Whether an answer line was begun and could not be finished (a failed write): standard output
// then holds its beginning, and no other line may follow it.
bool answer_cut();

// Makes `python -m kestrovan.cli.main` run the program.
void make_runnable(py::module_& m);

}  // namespace kv::cli::main
