// Running ad-hoc SQL in the warehouse through a temporary dbt macro (kestrovan.cli.dbt.macros).
#pragma once

#include <optional>
#include <string>

#include "py/common.hpp"

namespace kv::cli::dbt::macros {

struct MacroRun {
    py::object output;  // dbt's standard output text
    py::object result;  // the result file's text, or None
    bool success;       // dbt's own verdict on the run
    py::object error;   // dbt's standard error text
};

// dbt's standard output of the run, which the warehouse features read for dbt's answer. A run that
// saved no result and printed nothing there is named by its error text instead (dbt before 1.5
// writes its usage errors there), so that its problem record says what dbt answered.
py::object answered_output(const MacroRun& run);

// A run refused by a `dbt` program of another release than the project asks for (the command
// line, not the macro) tells nothing about the node: raised as an Exception whose message is dbt's
// error text, so that the whole request fails with it, as a failed compile does.
void raise_if_refused_for_release(py::object proj, const MacroRun& run);

// SQL placed inside a macro so that Jinja passes it through untouched.
std::string jinja_raw(const std::string& sql);

MacroRun run_macro(py::object proj, const std::string& macro_name_prefix,
                   const std::string& macro_file_prefix, const std::string& macro_template,
                   const std::string& macro_contents, py::object save_path,
                   py::object save_file_prefix, py::object save_file_suffix, bool write_json,
                   bool dbt_cache);

// Removes the temporary macros (with their result files) that runs killed on the way left in the
// project's macro directory: those whose owner's mark is free, never a live run's. Called before
// every dbt run, which would otherwise load them.
void remove_leftover_macros(py::object proj);

void register_macros(py::module_& m);

}  // namespace kv::cli::dbt::macros
