// Running the program: its one answer line, written whole, the signal handlers around the
// application, the way out once the work is done or stopped, and `python -m kestrovan.cli.main`.
#include <optional>
#include <string>

#include "cli/main.hpp"
#include "cli/main/internal.hpp"
#include "py/errors.hpp"
#include "py/imports.hpp"
#include "py/json.hpp"
#include "py/processes.hpp"
#include "py/signals.hpp"
#include "py/streams.hpp"

namespace kv::cli::main {

namespace {

// Whether an answer line was begun on standard output and could not be finished.
bool g_answer_cut = false;
// The error of an answer line that could not be written because the reader had closed standard
// output; none until then.
std::optional<std::string> g_closed_by_reader;

// The command-line library ends a run whose output was closed by its reader with status 1 and not
// a word: the program says what became of its answer on standard error, in one line.
void say_closed_by_reader() {
    std::string line =
        "Not answered: the reader of standard output closed it before the answer "
        "line was written whole (" +
        *g_closed_by_reader + ").\n";
    try {
        streams::write_whole(imports::sys().attr("stderr"), line);
    } catch (py::error_already_set& e) {
        // Standard error gone too: nothing more can reach anyone.
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

void print_answer(const std::string& line) {
    // A process told to stop prints no answer, even when the work got to its end.
    stop_signals::raise_if_pending();
    // Until its first bytes are out a stop ends the run without an answer; from then on the line
    // is finished first, so that it is never cut short by a stop.
    std::optional<stop_signals::WritingAnswer> begun;
    try {
        streams::write_whole(imports::sys().attr("stdout"), line, [&begun] { begun.emplace(); });
    } catch (py::error_already_set& e) {
        g_answer_cut = begun.has_value();
        if (e.matches(PyExc_BrokenPipeError)) g_closed_by_reader = err::message_of(e);
        throw;
    }
    stop_signals::answered();
}

bool answer_cut() { return g_answer_cut; }

void print_result(py::handle result) { print_answer(json::dumps(result) + "\n"); }

namespace {

// The program's work is done, and its exit status settled unless a stop came meanwhile, which then
// ends it. The pools' helper processes end first, so that none outlives the program. From here on
// a signal ends the process at once as stopped.
void settle() {
    {
        stop_signals::Deferral quiet;
        try {
            processes::stop_pool_helpers();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("stopping the process pools' helpers");
        }
    }
    if (stop_signals::pending() != 0) stop_signals::exit_stopped();
    stop_signals::exit_at_once_on_signals();
    if (stop_signals::pending() != 0) stop_signals::exit_stopped();
}

}  // namespace

// Runs `app` as the program. SIGINT and SIGTERM stop it by an exception raised through the stack,
// so every scope restores what it changed; the process then ends with 128 + the signal's number
// (130 for SIGINT, 143 for SIGTERM), whatever the command-line library made of the exception.
void run_program(py::object prog_name) {
    py::object argv = imports::sys().attr("argv");
    // Started through the module's own spec, the program has no file name of its own.
    if (py::len(argv) > 0 && !py::isinstance<py::str>(argv[py::int_(0)]))
        argv[py::int_(0)] = prog_name;
    processes::quiet_pool_helpers();
    stop_signals::Handlers handlers;
    try {
        imports::module(kModule).attr("app")("prog_name"_a = prog_name);
    } catch (py::error_already_set& e) {
        if (g_closed_by_reader && e.matches(PyExc_SystemExit)) say_closed_by_reader();
        settle();
        throw;
    }
    settle();
}

namespace {

// `python -m kestrovan.cli.main` finds this module already loaded (the extension registers it)
// and runs the code its spec's loader gives: the same program as `python -m kestrovan`.
struct ProgramLoader {
    py::object get_code(py::object /*name*/) const {
        return imports::builtins().attr("compile")(
            "if __name__ == '__main__':\n"
            "    from kestrovan.cli.main import run_program\n"
            "    run_program()\n",
            "<kestrovan.cli.main>", "exec");
    }
};

}  // namespace

void make_runnable(py::module_& m) {
    py::class_<ProgramLoader>(m, "_ProgramLoader")
        .def(py::init<>())
        .def("get_code", &ProgramLoader::get_code, "fullname"_a)
        .def("is_package", [](const ProgramLoader&, py::object) { return false; }, "fullname"_a);
    py::object loader = m.attr("_ProgramLoader")();
    m.attr("__spec__") = imports::module("importlib.machinery").attr("ModuleSpec")(kModule, loader);
    m.attr("__loader__") = loader;
    // Run as a program, the module is found loaded before it runs, which is expected here.
    imports::module("warnings")
        .attr("filterwarnings")("ignore",
                                "message"_a = "'kestrovan\\.cli\\.main' found in sys\\.modules",
                                "category"_a = imports::builtins().attr("RuntimeWarning"));
}

}  // namespace kv::cli::main
