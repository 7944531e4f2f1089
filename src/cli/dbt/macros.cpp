// The registration of kestrovan.cli.dbt.macros: the macro runner and jinja_raw, defined with the
// owner marks, the sweep of a dead run's leftovers and the result rows by concern in
// src/cli/dbt/macros/.
#include "cli/dbt/macros.hpp"

#include <string>

#include "py/typing.hpp"

namespace kv::cli::dbt::macros {

void register_macros(py::module_& m) {
    using OptionalText = typing::Named<"str | None">;
    m.def(
        "generate_and_execute_macro",
        [](typing::Named<"kestrovan.cli.project.DBTProject"> proj, std::string macro_name_prefix,
           std::string macro_file_prefix, std::string macro_template, std::string macro_contents,
           OptionalText save_path, OptionalText save_file_prefix, OptionalText save_file_suffix,
           bool write_json, OptionalText macro_args,
           bool dbt_cache) -> typing::Named<"tuple[str, str | None]"> {
            (void)macro_args;  // macros take no parameters; nothing is passed to dbt's --args
            MacroRun run = run_macro(proj, macro_name_prefix, macro_file_prefix, macro_template,
                                     macro_contents, save_path, save_file_prefix, save_file_suffix,
                                     write_json, dbt_cache);
            return py::make_tuple(run.output, run.result);
        },
        "proj"_a, "macro_name_prefix"_a, "macro_file_prefix"_a, "macro_template"_a,
        "macro_contents"_a, "save_path"_a = py::none(), "save_file_prefix"_a = py::none(),
        "save_file_suffix"_a = py::none(), "write_json"_a = false, "macro_args"_a = py::none(),
        "dbt_cache"_a = false);
    m.def("jinja_raw", &jinja_raw, "sql"_a);
}

}  // namespace kv::cli::dbt::macros
